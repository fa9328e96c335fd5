// Protocol messages: envelope, calls and replies, sequence numbers, reply
// text, and the UTF-8 repair of texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "ea.h"
#include "jxdr.h"
#include "trovtest.h"

namespace {

// Deleter that releases texts returned by jxdr_to_string with free when a Text goes out of scope.
struct TextFree {
    void operator()(char* p) const { free(p); }
};
using Text = std::unique_ptr<char, TextFree>;

std::string ToString(JXDR* message) {
    Text text(jxdr_to_string(message));
    return text ? text.get() : "<none>";
}

// A parsed text is marked for decoding, and its header fields land in x_hr: "status" goes to st,
// and jxdr_proc_num returns the fn value.
TEST(Message, ParsedRequestCarriesItsEnvelope) {
    JXDR* m = jxdr_create(R"({"ver": 3, "type": 1, "seq": 7, "fn": 2, "status": 9, "param": {"id": 1}})");
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(JXDR_DECODE, m->x_op);
    EXPECT_EQ(3, m->x_hr.ver);
    EXPECT_EQ(1, m->x_hr.type);
    EXPECT_EQ(7, m->x_hr.seq);
    EXPECT_EQ(2, m->x_hr.fn);
    EXPECT_EQ(9, m->x_hr.st);
    EXPECT_EQ(2, jxdr_proc_num(m));
    jxdr_destroy(m);
}

TEST(Message, TextsThatAreNoRequestGiveNoMessage) {
    // Every text here must yield null: empty or blank input, a cut object, JSON that is no object,
    // a missing or null status, a non-integer fn or seq, trailing text, a seq too large for an
    // integer, and a param string that holds a NUL escape.
    const char* cases[] = {
        "",
        "   ",
        "{",
        "[]",
        "17",
        R"({"ver": 1, "type": 1, "seq": 7, "fn": 2})",
        R"({"ver": 1, "type": 1, "seq": 7, "fn": 2, "status": null})",
        R"({"ver": 1, "type": 1, "seq": 7, "fn": true, "status": 0})",
        R"({"ver": 1, "type": 1, "seq": 7.5, "fn": 2, "status": 0})",
        R"({"ver": 1, "type": 1, "seq": 7, "fn": 2, "status": 0} x)",
        R"({"ver": 1, "type": 1, "seq": 99999999999999999999, "fn": 2, "status": 0})",
        R"({"ver": 1, "type": 1, "seq": 7, "fn": 2, "status": 0, "param": {"str": "\u0000"}})",
    };
    for (const char* text : cases) EXPECT_EQ(nullptr, jxdr_create(text)) << text;
}

// The reply copies seq (even the negative -3) and fn (6) from the request, but sets ver to 1, type
// to 2 and status to 0, gives an empty param, and is marked for encoding.
TEST(Message, ReplyKeepsSeqAndFnAndSaysStatus0) {
    JXDR* request = jxdr_create(R"({"ver": 5, "type": 8, "seq": -3, "fn": 6, "status": 4})");
    ASSERT_NE(nullptr, request);
    JXDR* reply = jxdr_create_reply(request);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(JXDR_ENCODE, reply->x_op);
    EXPECT_EQ(R"({"ver": 1, "type": 2, "seq": -3, "fn": 6, "status": 0, "param": {}})", ToString(reply));
    jxdr_destroy(reply);
    jxdr_destroy(request);
}

TEST(Message, EmptyCallAndSequenceNumbers) {
    // Runs in a child because it resets the global counter g_seq, and that change must not reach
    // other tests.
    EXPECT_EQ(0, trovtest::RunInChild([] {
        g_seq = 0;  // as at the start of a process
        JXDR* empty = jxdr_create(nullptr);
        // A message made from a null text is a type 1 call with zeros and an empty param, and
        // making it does not advance the counter.
        CHILD_EXPECT(ToString(empty) == R"({"ver": 1, "type": 1, "seq": 0, "fn": 0, "status": 0, "param": {}})");
        CHILD_EXPECT(jxdr_get_seq() == 0);
        // Each call takes the next number: from 0, PING gets 1 and EXECCMD gets 2, and the EXECCMD
        // text shows fn 3.
        JXDR* first = jxdr_create_call(PING);
        JXDR* second = jxdr_create_call(EXECCMD);
        CHILD_EXPECT(first->x_hr.seq == 1);
        CHILD_EXPECT(ToString(second) == R"({"ver": 1, "type": 1, "seq": 2, "fn": 3, "status": 0, "param": {}})");
        JXDR* reply = jxdr_create_reply(first);
        CHILD_EXPECT(reply->x_hr.seq == 1);
        CHILD_EXPECT(jxdr_get_seq() == 2);  // replies leave the counter alone
        // _jxdr_inc_seq advances the counter and returns the new value, here 2 to 3.
        CHILD_EXPECT(_jxdr_inc_seq() == 3);
        CHILD_EXPECT(jxdr_call() == 0);
        jxdr_destroy(reply);
        jxdr_destroy(second);
        jxdr_destroy(first);
        jxdr_destroy(empty);
        return 0;
    }));
}

TEST(Message, ReplyTextIsAsciiWithEscapes) {
    JXDR* request = jxdr_create(R"({"ver": 1, "type": 1, "seq": 1, "fn": 1, "status": 0})");
    ASSERT_NE(nullptr, request);
    JXDR* reply = jxdr_create_reply(request);
    ASSERT_EQ(0, jxdr_set_param(reply, json_pack("{s:s}", "str", "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\"\t/")));
    EXPECT_EQ(R"({"ver": 1, "type": 2, "seq": 1, "fn": 1, "status": 0, "param": {"str": "caf\u00E9 \uD83D\uDE00 \"q\"\t/"}})",
              ToString(reply));
    jxdr_destroy(reply);
    jxdr_destroy(request);
}

// jxdr_reply builds and renders the reply in one call; the encoder turns info into param, with its
// four values appearing in order as type, local, socks and isuek.
TEST(Message, JxdrReplyTurnsARequestIntoItsReply) {
    JXDR* message = jxdr_create(R"({"ver": 1, "type": 1, "seq": 12, "fn": 7, "status": 3, "param": {"uuid": "u"}})");
    ASSERT_NE(nullptr, message);
    VMDetectInfo_t info = {1, 0, 2, 1};
    Text text(jxdr_reply(message, jxdr_any<jxdr_VMDetectres>, &info));
    ASSERT_TRUE(text);
    EXPECT_STREQ(R"({"ver": 1, "type": 2, "seq": 12, "fn": 7, "status": 0, "param": {"type": 1, "local": 0, "socks": 2, "isuek": 1}})",
                 text.get());
    jxdr_destroy(message);
}

struct Utf8Case {
    std::string bytes;
    std::string repaired;
};

TEST(WireText, InvalidBytesBecomeQuestionMarksOneForOne) {
    const Utf8Case cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a\xff" "b", "a?b"},
        {"\x80", "?"},                      // stray continuation byte
        {"\xc3", "?"},                      // cut at the end
        {"\xc3(", "?("},                    // cut inside
        {"\xc0\xaf", "??"},                 // overlong
        {"\xe0\x80\xaf", "???"},            // overlong
        {"\xed\xa0\x80", "???"},            // surrogate
        {"\xf4\x90\x80\x80", "????"},       // above U+10FFFF
        {"\xf5\x80\x80\x80", "????"},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // U+FFFF, U+10FFFF
    };
    for (const auto& c : cases) {
        std::string out;
        // With SIZE_MAX as the bound, only the terminating NUL ends the text.
        ASSERT_TRUE(jxdr_wire_text(c.bytes.c_str(), SIZE_MAX, out));
        EXPECT_EQ(c.repaired, out) << c.bytes;
        EXPECT_EQ(c.bytes.size(), out.size());
        EXPECT_TRUE(jxdr_valid_utf8(out));
        // jxdr_valid_utf8 agrees with the repair: each input here is valid exactly when the repair
        // leaves it unchanged.
        EXPECT_EQ(c.bytes == c.repaired, jxdr_valid_utf8(c.bytes)) << c.bytes;
    }
}

// The bound lets a fixed field without a terminator be read in full. A NUL before the bound stops
// the read early, a sequence split by the bound is repaired like a cut one, and a null pointer
// returns false.
TEST(WireText, BoundedByItsBufferAndNoneIsRefused) {
    std::string out;
    const char field[4] = {'a', 'b', 'c', 'd'};  // not terminated
    ASSERT_TRUE(jxdr_wire_text(field, sizeof field, out));
    EXPECT_EQ("abcd", out);
    ASSERT_TRUE(jxdr_wire_text("abc\0def", 10, out));
    EXPECT_EQ("abc", out);
    ASSERT_TRUE(jxdr_wire_text("\xc3\xa9", 1, out));  // a sequence cut by the bound
    EXPECT_EQ("?", out);
    EXPECT_FALSE(jxdr_wire_text(nullptr, 10, out));
}

}  // namespace
