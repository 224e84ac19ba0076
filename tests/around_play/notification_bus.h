#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace rovak::test {

struct Notification {
    std::string summary;
    std::string body;
};

// A private session bus (a real dbus-daemon) with this test holding the
// desktop's notification service on it, so that what a child process
// announces can be read back.
class NotificationBus {
public:
    NotificationBus();
    ~NotificationBus();
    NotificationBus(const NotificationBus&) = delete;
    NotificationBus& operator=(const NotificationBus&) = delete;

    // The value of DBUS_SESSION_BUS_ADDRESS for a child.
    const std::string& address() const { return m_address; }
    // The notifications received so far, reading the bus for up to `wait`
    // while none has come.
    std::vector<Notification> received(std::chrono::milliseconds wait);

private:
    TempDir m_dir;
    std::string m_address;
    std::optional<Child> m_daemon;
    struct Connection;
    std::unique_ptr<Connection> m_connection;
    std::vector<Notification> m_received;
};

}  // namespace rovak::test
