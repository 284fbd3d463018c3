#include "harness/private_bus.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "harness/build_config.h"

namespace harness {

TempDir::TempDir() {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mpris-test-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string substituteDir(std::string text, const std::string& dir) {
    const std::string key = "@DIR@";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + dir.size()))
        text.replace(at, key.size(), dir);
    return text;
}

namespace {

std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

PrivateBus::PrivateBus(BusOptions options) : dir_(std::make_unique<TempDir>()) {
    const std::string& dir = dir_->path();
    std::string listen = options.listen.empty() ? "unix:dir=@DIR@" : options.listen;
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>" +
        xmlEscape(substituteDir(listen, dir)) + "</listen>\n";
    for (const auto& mech : options.auth) config += "  <auth>" + xmlEscape(mech) + "</auth>\n";
    if (options.allowAnonymous) config += "  <allow_anonymous/>\n";
    config +=
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow receive_sender=\"*\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow user=\"*\"/>\n"
        "  </policy>\n";
    for (const auto& [name, value] : options.limits)
        config += "  <limit name=\"" + xmlEscape(name) + "\">" + xmlEscape(value) + "</limit>\n";
    config += substituteDir(options.extraConfig, dir);
    config += "</busconfig>\n";

    configPath_ = dir + "/bus.conf";
    {
        std::ofstream file(configPath_);
        file << config;
        if (!file) throw std::runtime_error("cannot write " + configPath_);
    }

    ProcessOptions p;
    p.argv = {config::kDbusDaemon, "--config-file=" + configPath_, "--nofork", "--print-address=1"};
    p.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"};
    // The nonce file of nonce-tcp goes under TMPDIR: keep it inside the directory we remove.
    p.setEnv["TMPDIR"] = dir;
    for (const auto& [name, value] : options.env) p.setEnv[name] = substituteDir(value, dir);
    p.out = Stdio::Pipe;
    p.err = Stdio::Pipe;
    daemon_ = std::make_unique<Process>(std::move(p));
    auto line = daemon_->readLine(kWait);
    if (!line || line->empty()) {
        std::string err = daemon_->readAllStderr(milliseconds(200));
        throw std::runtime_error("dbus-daemon gave no address; stderr: " + err);
    }
    address_ = *line;
}

PrivateBus::~PrivateBus() {
    daemon_.reset();  // SIGKILL and reap before the directory goes
}

void PrivateBus::kill(int sig) {
    daemon_->kill(sig);
}

}  // namespace harness
