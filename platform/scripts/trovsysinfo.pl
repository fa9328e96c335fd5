#!/usr/bin/perl
# Stand-in for the product's system-information script. Every call is
# recorded as the shell stand-ins do (see trov-standin.sh: NAME.calls,
# NAME.N.args, NAME.N.env, NAME.results, NAME.exit, NAME.out, standins.trace).
#   trovsysinfo.pl -volume                       prints HOSTNAME= and NODE_UUID= (from /etc/machine-id);
#                                                trovsysinfo.pl.out, when present, is printed instead
#   trovsysinfo.pl -d=DIR [--jobscript SCRIPT]   writes the node's boot-recovery information into DIR
#   trovsysinfo.pl -udev=init|clear              records the udev-rules step (nothing is changed)
use strict;
use warnings;
use Time::HiRes qw(clock_gettime CLOCK_MONOTONIC);

# Every job calls the stand-in several times: the modules only some calls
# need are loaded by those (POSIX alone took 26 ms of a 35 ms call).
my $name = 'trovsysinfo.pl';
my $dir = $ENV{TROV_SCRIPTS_STANDIN_DIR} || do {
    require Cwd;
    require File::Basename;
    File::Basename::dirname(Cwd::abs_path($0));
};

sub slurp { my ($path) = @_; open(my $f, '<', $path) or return undef; local $/; my $t = <$f>; close $f; return $t; }
sub spew { my ($path, $text, $append) = @_; open(my $f, $append ? '>>' : '>', $path) or return 0; print $f $text; close $f or return 0; return 1; }

my $n = (slurp("$dir/$name.count") // 0) + 0 + 1;
spew("$dir/$name.count", "$n\n");
spew("$dir/$name.$n.args", join('', map { "$_\0" } @ARGV));
spew("$dir/$name.$n.env", join('', map { "$_=$ENV{$_}\0" } sort keys %ENV));
my $call = join(' ', $name, map { my $a = $_; $a =~ s/'/'\\''/g; "'$a'" } @ARGV);
spew("$dir/$name.calls", "$call\n", 1);
spew("$dir/standins.trace", sprintf("%.9f %s\n", clock_gettime(CLOCK_MONOTONIC), $call), 1);

sub status {
    my $results = slurp("$dir/$name.results");
    if (defined $results) { my @l = split /\n/, $results; return $l[$n - 1] if defined $l[$n - 1] && $l[$n - 1] ne ''; }
    my $e = slurp("$dir/$name.exit");
    if (defined $e) { chomp $e; return $e if $e ne ''; }
    return 0;
}

sub uname { require POSIX; return POSIX::uname(); }

# The host name as uname(2) gives it (this UTS namespace's), without POSIX.
sub host_name {
    my $host = slurp('/proc/sys/kernel/hostname');
    return (uname())[1] unless defined $host;
    chomp $host;
    return $host;
}

sub node_uuid {
    my $id = slurp('/etc/machine-id') // '';
    $id =~ s/\s+//g;
    return '' unless $id =~ /^[0-9a-f]{32}$/;
    return join('-', substr($id, 0, 8), substr($id, 8, 4), substr($id, 12, 4), substr($id, 16, 4), substr($id, 20));
}

my $status = status();
my $arg = $ARGV[0] // '';
if ($arg eq '-volume' && @ARGV == 1) {
    my $out = slurp("$dir/$name.out");
    if (defined $out) { print $out; }
    else { print "HOSTNAME=", host_name(), "\n"; print "NODE_UUID=", node_uuid(), "\n"; }
    exit $status;
}
if ($arg =~ /^-d=(.*)$/s && (@ARGV == 1 || (@ARGV == 3 && $ARGV[1] eq '--jobscript'))) {
    my $target = $1;
    exit $status if $status != 0;
    unless (-d $target) { print STDERR "trovsysinfo.pl: $target is not a directory\n"; exit 1; }
    my @u = uname();
    my $info = "HOSTNAME=$u[1]\nKERNEL=$u[2]\nMACHINE=$u[4]\nNODE_UUID=" . node_uuid() . "\n";
    $info .= "JOBSCRIPT=$ARGV[2]\n" if @ARGV == 3;
    my $ok = spew("$target/sysinfo.txt", $info);
    for my $source ('/proc/partitions', '/proc/mounts') {
        my $t = slurp($source) // '';
        (my $base = $source) =~ s{.*/}{};
        $ok &&= spew("$target/$base.txt", $t);
    }
    unless ($ok) { print STDERR "trovsysinfo.pl: cannot write into $target: $!\n"; exit 1; }
    exit 0;
}
if ($arg =~ /^-udev=(init|clear)$/ && @ARGV == 1) {
    exit $status;
}
print STDERR "usage: trovsysinfo.pl -volume | -d=DIR [--jobscript SCRIPT] | -udev=init|clear\n";
exit 2;
