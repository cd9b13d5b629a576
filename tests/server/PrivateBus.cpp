/*
 * Runs a dbus-daemon in a fresh temporary folder and talks to it over short-lived sd-bus
 * connections. The constructor writes the configuration, publishes the registry and service paths
 * in the environment, forks the daemon and reads its address from a pipe. The environment has to
 * be set before the fork, because the daemon and the services it activates inherit it. The later
 * calls use the stored address, each with a connection of its own, and the destructor stops the
 * daemon before it deletes the folder.
 */
#include "PrivateBus.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace korvel::testing {

namespace {

sd_bus* openBus(const std::string& address)
{
    sd_bus* bus = nullptr;
    // The chain stops at the first failure, and the pointer is still null if sd_bus_new itself
    // failed. Marking the connection as a bus client makes sd-bus say Hello to the daemon, without
    // which the daemon accepts no other calls. The caller has to close the result.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        if (bus)
            sd_bus_unref(bus);
        throw std::runtime_error("cannot connect to the private bus " + address);
    }
    return bus;
}

} // namespace

PrivateBus::PrivateBus()
{
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/korvel-bus-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    folder_ = tmpl;
    const std::string services = serviceDir();
    mkdir(services.c_str(), 0755);
    const std::string config = folder_ + "/session.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:tmpdir=" << folder_ << "</listen>\n"
                             "  <servicedir>" << services << "</servicedir>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    setenv("KORVEL_REGISTRY", registry().c_str(), 1);
    setenv("KORVEL_SERVICE_DIR", services.c_str(), 1);
    // Both ends close on exec; the child hands only the write end on, as
    // descriptor 3, whichever descriptors the pipe got.
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the copy but does nothing when both numbers are equal. A
        // write end on 4 is copied to 3; one already on 3 has its flag cleared by fcntl.
        if (out[1] == 3 ? fcntl(3, F_SETFD, 0) < 0 : dup2(out[1], 3) < 0)
            _exit(127);
        execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(), "--nofork",
               "--print-address=3", nullptr);
        _exit(127);
    }
    // With this copy left open, the read below would never see the end of the pipe if the daemon
    // failed to start.
    close(out[1]);
    std::string line;
    char c;
    // The address ends at the newline. A daemon that exits early gives end of file and an empty
    // line.
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    if (line.empty())
        throw std::runtime_error("dbus-daemon did not start");
    address_ = line;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf '" + folder_ + "'").c_str());
}

void PrivateBus::setActivationEnvironment(const std::map<std::string, std::string>& vars)
{
    sd_bus* bus = openBus(address_);
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(bus, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "UpdateActivationEnvironment");
    sd_bus_message_open_container(m, 'a', "{ss}");
    for (const auto& [k, v] : vars)
        sd_bus_message_append(m, "{ss}", k.c_str(), v.c_str());
    sd_bus_message_close_container(m);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(bus, m, 0, &error, nullptr);
    sd_bus_message_unref(m);
    // Copied first, because sd_bus_error_free releases the text.
    const std::string why = error.message ? error.message : "";
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    if (r < 0)
        throw std::runtime_error("UpdateActivationEnvironment failed: " + why);
}

int PrivateBus::ownerPid(const std::string& name) const
{
    sd_bus* bus = openBus(address_);
    sd_bus_message* reply = nullptr;
    uint32_t pid = 0;
    // The daemon answers with an error when the name has no owner, which becomes -1; reply then
    // stays null, and unref accepts that.
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr, &reply,
                               "s", name.c_str());
    if (r >= 0)
        r = sd_bus_message_read(reply, "u", &pid);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r >= 0 ? int(pid) : -1;
}

} // namespace korvel::testing
