// Standard output that fails. The bar must only ever get whole lines: an error before any byte of
// a line is passed over (the next line may fare better), but one that leaves part of a line
// written is a fatal stop, since whatever came next would be glued to the fragment.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "harness/fixture.h"
#include "harness/hostile_bus.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(WriteErrors, PartOfALineWrittenIsAFatalStopWithTheErrorsText) {
    PrivateBus bus;
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo", taggedState("Playing", "1"));
    const std::string line = statusLine(true, "artist 1", "album 1", "title 1", "demo") + "\n";
    const size_t fitsOfSecond = line.size() / 2;
    TempDir dir;
    const std::string out = dir.path() + "/out";

    ProcessOptions options = statusProcessAt(bus.address());
    options.out = Stdio::File;
    options.outPath = out;
    // Past the limit the kernel cuts the write short, then fails the rest with EFBIG.
    options.ignoredSignals = {SIGXFSZ};
    options.fileSizeLimit = line.size() + fitsOfSecond;
    Process status(std::move(options));
    ASSERT_TRUE(eventually([&] { return readFile(out) == line; })) << readFile(out);

    ASSERT_TRUE(player.emit());
    ExitStatus exit = status.waitExit();
    EXPECT_TRUE(exit.isExit(2)) << exit;
    EXPECT_EQ(panicLine(status.readAllStderr()), "panic: write /dev/stdout: File too large\n\n");
    // The fragment stays the file's end: nothing was written after it.
    EXPECT_EQ(readFile(out), line + line.substr(0, fitsOfSecond));
}

// /dev/full fails every write with ENOSPC before its first byte: each line is lost whole, and
// the program goes on refreshing for every signal.
TEST(WriteErrors, AnErrorBeforeAnyByteOfTheLineIsPassedOver) {
    PrivateBus bus;
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo", taggedState("Playing", "1"));
    ProcessOptions options = statusProcessAt(bus.address());
    options.out = Stdio::File;
    options.outPath = "/dev/full";
    Process status(std::move(options));
    // Each refresh comes after the failed write of the line before it; one read came at start.
    int reads = 1;
    for (int refresh = 1; refresh <= 3; ++refresh) {
        ASSERT_TRUE(signalUntilRefreshed(player, reads))
            << "refresh " << refresh << ", stderr: " << status.readAllStderr(0ms);
        reads = player.metadataGets();
    }
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
    EXPECT_EQ(status.readAllStderr(0ms), "");
}

}  // namespace
