// Fixture files that several test processes share.
#pragma once

#include <functional>
#include <string>

namespace trovtest {

// A directory of fixture files (volume images, say) that the tests of a
// program use without changing them: each copies what it damages or
// mounts. make fills the directory it is given. The first caller of a build
// of the test program makes it, under a lock; the others, in their own
// processes, wait for it and share it. It lies in the build tree
// (tests/fixture-cache/NAME.<build of the program>), and what earlier builds
// of the program made under NAME is removed. Throws what make throws, and
// when make failed an assertion of the test; nothing is kept then.
std::string SharedFixture(const std::string& name, const std::function<void(const std::string& dir)>& make);

}  // namespace trovtest
