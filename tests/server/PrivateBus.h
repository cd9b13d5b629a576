#pragma once

// A private session bus for a test program: its own dbus-daemon with a
// config file of its own (session type, a unix:tmpdir listener, its own
// service directory), in a temporary folder that also holds the registry.

#include <map>
#include <string>

namespace korvel::testing {

class PrivateBus {
public:
    // Starts the daemon and points DBUS_SESSION_BUS_ADDRESS, KORVEL_REGISTRY
    // and KORVEL_SERVICE_DIR of this process (and so of the daemon and what it
    // activates) at it.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    const std::string& folder() const { return folder_; }
    std::string serviceDir() const { return folder_ + "/services"; }
    std::string registry() const { return folder_ + "/classes.reg"; }

    // Adds variables to the environment of services the daemon starts.
    void setActivationEnvironment(const std::map<std::string, std::string>& vars);

    // The process id owning a bus name, or -1.
    int ownerPid(const std::string& name) const;

private:
    std::string folder_;
    std::string address_;
    int pid_ = -1;
};

} // namespace korvel::testing
