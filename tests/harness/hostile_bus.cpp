/*
 * Runs the Python peer scripts as child processes and drives them with text lines: a command goes
 * to the child's stdin, and its stdout is read until the expected reply comes or the time runs
 * out. FakeBus keeps each line it reads in a log that later calls search, while WirePlayer drops
 * the lines it passes over, so there the order of waits matters. FloodPeer and PingPeer take the
 * next line as the report. The free functions at the end read a process's descriptors, threads,
 * memory and wait channel from /proc.
 */
#include "harness/hostile_bus.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string_view>

#include "harness/build_config.h"

namespace harness {

namespace {

// The -u makes python write stdout unbuffered; with a pipe it would otherwise hold lines back, and
// the bounded waits for "ready" or "ok" would run out.
ProcessOptions pythonFixture(std::vector<std::string> args) {
    ProcessOptions p;
    p.argv = {config::kPython, "-u"};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS"};
    p.in = Stdio::Pipe;
    p.out = Stdio::Pipe;
    p.err = Stdio::Inherit;  // python tracebacks show up in the test's output
    return p;
}

// Skips names starting with a dot, which covers "." and "..". Gives -1 when the directory cannot
// be opened, as for a process that is gone, so 0 means it was there and empty.
int countEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace

// The members' order in the class matters: dir_ is made before socketPath_ reads it, and on
// destruction proc_ goes first, so the child is killed before its directory is removed.
FakeBus::FakeBus(const std::string& config)
    : dir_(std::make_unique<TempDir>()), socketPath_(dir_->path() + "/bus") {
    proc_ = std::make_unique<Process>(
        pythonFixture({fixturePath("fake_bus_server.py"), socketPath_, config}));
    if (!waitFor("ready")) throw std::runtime_error("fake bus did not start: " + log());
}

void FakeBus::note(const std::string& line) {
    log_.push_back(line);
}

void FakeBus::drain() {
    for (const auto& line : proc_->readAvailableLines()) note(line);
}

// Sees only lines still unread: one that calls() or log() has already drained into log_ is not
// found here. The deadline is fixed once, so a stream of other lines cannot stretch the wait.
bool FakeBus::waitFor(const std::string& line, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        auto got = proc_->readLine(left);
        if (!got) return false;
        note(*got);
        if (*got == line) return true;
    }
}

// The reply repeats the whole command, arguments included: "answers" is confirmed by "ok answers".
bool FakeBus::command(const std::string& line, milliseconds timeout) {
    if (!proc_->writeStdin(line + "\n")) return false;
    return waitFor("ok " + line, timeout);
}

// The answer has to arrive before the "ok" line, since only what command() noted is searched.
// Starting at the old log size keeps an earlier answer to the same question from being returned.
std::string FakeBus::ask(const std::string& line, milliseconds timeout) {
    size_t from = log_.size();
    if (!command(line, timeout)) return "";
    for (size_t i = from; i < log_.size(); ++i) {
        // The space ends the name, so a line that merely begins with the same letters does not
        // match.
        if (log_[i].rfind(line + " ", 0) == 0) return log_[i];
    }
    return "";
}

int FakeBus::calls(const std::string& what) {
    drain();
    int n = 0;
    for (const auto& line : log_) n += line == "call " + what;
    return n;
}

std::string FakeBus::log() {
    drain();
    std::string all;
    for (const auto& line : log_) all += line + "\n";
    return all;
}

WirePlayer::WirePlayer(const PrivateBus& bus, const std::string& busName, const std::string& state)
    : proc_(pythonFixture({fixturePath("wire_player.py"), bus.address(), busName, state})) {
    if (!waitPrefix("ready", kWait)) throw std::runtime_error("wire player did not start");
}

// Lines without the prefix are read and lost, so a wait for one reply also uses up a "holding"
// line that came before it.
bool WirePlayer::waitPrefix(const std::string& prefix, milliseconds timeout, std::string* line) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        auto got = proc_.readLine(left);
        if (!got) return false;
        if (got->rfind(prefix, 0) == 0) {
            if (line) *line = *got;
            return true;
        }
    }
}

// Returns once the command is written. The count is kept because emitted() builds its expected
// reply from it, so a second start replaces what emitted() waits for.
bool WirePlayer::startEmit(int count) {
    emitCount_ = count;
    return proc_.writeStdin("emit " + std::to_string(count) + "\n");
}

bool WirePlayer::startEmit(int count, const std::string& peer) {
    emitCount_ = count;
    return proc_.writeStdin("emit " + std::to_string(count) + " " + peer + "\n");
}

bool WirePlayer::emitted(milliseconds timeout) {
    return waitPrefix("ok emit " + std::to_string(emitCount_), timeout);
}

bool WirePlayer::emitWithFds(int count, int fdsEach) {
    std::string n = std::to_string(count);
    return proc_.writeStdin("emitfd " + n + " " + std::to_string(fdsEach) + "\n") &&
           waitPrefix("ok emitfd " + n, kWait);
}

int WirePlayer::gets() {
    std::string line;
    if (!proc_.writeStdin("count\n") || !waitPrefix("gets ", kWait, &line)) return -1;
    // 5 is the length of "gets ": "gets 12" gives 12.
    return std::stoi(line.substr(5));
}

// Uses up one "holding" line per call; a second call needs a new one.
bool WirePlayer::holding(milliseconds timeout) {
    return waitPrefix("holding ", timeout);
}

bool WirePlayer::release(milliseconds timeout) {
    return proc_.writeStdin("release\n") && waitPrefix("ok release", timeout);
}

bool WirePlayer::churn(const std::string& name, int count, milliseconds timeout) {
    std::string n = std::to_string(count);
    return proc_.writeStdin("churn " + name + " " + n + "\n") &&
           waitPrefix("ok churn " + n, timeout);
}

bool WirePlayer::setBigMetadata(const std::string& shape, size_t bytes, milliseconds timeout) {
    return proc_.writeStdin("big " + shape + " " + std::to_string(bytes) + "\n") &&
           waitPrefix("ok big", timeout);
}

bool WirePlayer::sendBigSignal(const std::string& shape, size_t bytes, milliseconds timeout) {
    return proc_.writeStdin("bigsignal " + shape + " " + std::to_string(bytes) + "\n") &&
           waitPrefix("ok bigsignal", timeout);
}

bool WirePlayer::sendNoise(const std::string& destination, int count, size_t pathBytes,
                           milliseconds timeout) {
    std::string n = std::to_string(count);
    return proc_.writeStdin("noise " + destination + " " + n + " " + std::to_string(pathBytes) +
                            "\n") &&
           waitPrefix("ok noise " + n, timeout);
}

FloodPeer::FloodPeer(const PrivateBus& bus)
    : proc_(pythonFixture({fixturePath("flood_peer.py"), bus.address()})) {
    // A timeout or end of stream gives nullopt, which also differs from "ready" and so throws.
    if (proc_.readLine() != "ready") throw std::runtime_error("flood peer did not start");
}

std::string FloodPeer::flood(const std::string& destination, int count, int pathLength,
                             milliseconds timeout) {
    if (!proc_.writeStdin("flood " + destination + " " + std::to_string(count) + " " +
                          std::to_string(pathLength) + "\n"))
        return "";
    return proc_.readLine(timeout).value_or("");
}

PingPeer::PingPeer(const PrivateBus& bus)
    : proc_(pythonFixture({fixturePath("ping_peer.py"), bus.address()})) {
    if (proc_.readLine() != "ready") throw std::runtime_error("ping peer did not start");
}

int PingPeer::ping(const std::string& destination, int count, milliseconds timeout) {
    if (!proc_.writeStdin("ping " + destination + " " + std::to_string(count) + "\n")) return -1;
    std::optional<std::string> report = proc_.readLine(timeout);
    if (!report || report->rfind("answered ", 0) != 0) return -1;
    // 9 is the length of "answered ": "answered 250" gives 250.
    return std::stoi(report->substr(9));
}

int openFdCount(pid_t pid) {
    return countEntries("/proc/" + std::to_string(pid) + "/fd");
}

int openFdCount(pid_t pid, const std::string& target) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char link[4096];
        ssize_t size = ::readlink((dir + "/" + e->d_name).c_str(), link, sizeof link);
        // readlink writes no terminating zero, so the view takes its length from the result. A
        // descriptor closed since it was listed gives -1 and is not counted.
        if (size > 0 && std::string_view(link, static_cast<size_t>(size)) == target) ++n;
    }
    ::closedir(d);
    return n;
}

int threadCount(pid_t pid) {
    return countEntries("/proc/" + std::to_string(pid) + "/task");
}

long residentKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // stol skips the blanks after the field and stops at the unit: "VmRSS:    5120 kB" gives
        // 5120. The field needs its colon, or the number would not come next.
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}

std::string mainThreadWaitChannel(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string channel;
    std::getline(in, channel);
    // The kernel writes "0" when there is no channel to show; that and an unreadable file both
    // become "".
    return channel == "0" ? "" : channel;
}

bool blockedInPipeWrite(pid_t pid) {
    // Searches for a part of the name, so a longer kernel symbol such as anon_pipe_write matches
    // too.
    return mainThreadWaitChannel(pid).find("pipe_write") != std::string::npos;
}

}  // namespace harness
