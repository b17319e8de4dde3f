/*
 * Tests how the bridge driver settings are read. readBridgeDriverConfig takes a FileInf filled
 * from text and set to the global group, then sets the kind, socket path and group, or refuses the
 * whole read. loadBridgeDriverConfig does the same from a file path, and a missing file falls back
 * to the defaults.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/FileInf.h"
#include "driver/BridgeDriver.h"

namespace {

using Kind = BridgeDriverConfig::Kind;

TEST(BridgeDriverConfig, ReadsTheChoiceAndItsPlaces)
{
    const struct {
        const char* text;
        Kind kind;
        const char* socket;
        const char* group;
    } cases[] = {
        {"", Kind::Auto, "/run/vizirora/bridge.sock", "audio"},
        {"Bridge=auto", Kind::Auto, "/run/vizirora/bridge.sock", "audio"},
        {"Bridge=kernel\nBridgeSocket=/tmp/x.sock", Kind::Kernel, "/tmp/x.sock", "audio"},
        {"Bridge=user", Kind::User, "/run/vizirora/bridge.sock", "audio"},
        {"Bridge=user\nBridgeSocket=/tmp/b.sock\nBridgeGroup=players", Kind::User, "/tmp/b.sock", "players"},
        {"Bridge=\nBridgeGroup=1234", Kind::Auto, "/run/vizirora/bridge.sock", "1234"},
        // Only the global group chooses the driver.
        {"[target]\nBridge=user", Kind::Auto, "/run/vizirora/bridge.sock", "audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ZEFRA::FileInf inf;
        inf.set_string(c.text);
        inf.set_current_group("global");
        BridgeDriverConfig config;
        // The stale path shows that every successful read sets the socket, even to its default,
        // rather than keeping what was there.
        config.socketPath = "leftover";
        std::string error;
        ASSERT_TRUE(readBridgeDriverConfig(inf, config, error));
        EXPECT_EQ(config.kind, c.kind);
        EXPECT_EQ(config.socketPath, c.socket);
        EXPECT_EQ(config.group, c.group);
    }
}

TEST(BridgeDriverConfig, AnUnknownChoiceIsRefusedNotDefaulted)
{
    // Each value differs from an accepted one only by case, spelling, a trailing space or being a
    // number. A refused read keeps the User kind and the "kept" group, and its error names the
    // key.
    for (const char* value : {"User", "usr", "kernel ", "1"}) {
        SCOPED_TRACE(value);
        ZEFRA::FileInf inf;
        inf.set("Bridge", value);
        inf.set_current_group("global");
        BridgeDriverConfig config;
        config.kind = Kind::User;
        config.group = "kept";
        std::string error;
        EXPECT_FALSE(readBridgeDriverConfig(inf, config, error));
        EXPECT_NE(error.find("Bridge"), std::string::npos) << error;
        EXPECT_EQ(config.kind, Kind::User);
        EXPECT_EQ(config.group, "kept");
    }
}

TEST(BridgeDriverConfig, LoadsFromAFileOrRunsOnDefaults)
{
    BridgeDriverConfig config;
    config.kind = Kind::User;
    std::string error;
    // A missing file is not an error: the call succeeds and resets the kind from User to Auto.
    EXPECT_TRUE(loadBridgeDriverConfig("/nonexistent/vizirora_setting.inf", config, error));
    EXPECT_EQ(config.kind, Kind::Auto);

    char path[] = "/tmp/bridgedriver_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The text has CRLF line ends and an [other] group with its own BridgeSocket. A result of
    // exactly "/tmp/s" shows that the carriage return is dropped and that only the global group
    // counts.
    const std::string text = "Debug=enable\r\nBridge=user\r\nBridgeSocket=/tmp/s\r\n[other]\r\nBridgeSocket=/x\r\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_TRUE(loadBridgeDriverConfig(path, config, error));
    EXPECT_EQ(config.kind, Kind::User);
    EXPECT_EQ(config.socketPath, "/tmp/s");
    unlink(path);
}

}  // namespace
