#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "dbus/connection.h"
#include "harness/private_bus.h"

// A private bus daemon of the test's own and a connection to it: how most connection tests
// begin.
class OnABus : public ::testing::Test {
  protected:
    harness::PrivateBus bus;
    std::shared_ptr<dbus::Connection> conn = dbus::Connection::open(bus.address());
};
