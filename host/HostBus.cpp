/*
 * Offers the open map to other processes over D-Bus: they can read and set the selection, fetch
 * the map as JSON, ask for its path and start an add-in. sd-bus calls the static handlers with the
 * Impl as user data, through which they reach the model and the hooks. Most answer at once, but
 * the add-in call is answered later from Qt's event loop. The object is registered before the name
 * is requested, so whoever finds the name finds the methods too.
 */
#include "HostBus.h"

#include "Connection.h"
#include "MapJson.h"
#include "OleError.h"

#include <QTimer>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvel {

// sd-bus keeps this object's address as user data, so it must stay in place until the slot is
// released. The model is held by reference and must outlive it.
struct HostBus::Impl {
    std::shared_ptr<Connection> bus;
    HostModel& model;
    std::string mapPath;
    Hooks hooks;
    std::string name;
    sd_bus_slot* slot = nullptr;

    static Impl& of(void* userdata) { return *static_cast<Impl*>(userdata); }

    static int fail(sd_bus_error* error, const std::string& description)
    {
        // sd_bus_error_set copies both strings and returns a negative errno; a handler that
        // returns it makes sd-bus send the error as the reply.
        return sd_bus_error_set(error, "Varko.Error.Failed", description.c_str());
    }

    static int select(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        Impl& self = of(userdata);
        char** ids = nullptr;
        // sd-bus allocates the array and each string in it, and the caller must free both.
        int r = sd_bus_message_read_strv(m, &ids);
        if (r < 0)
            return r;
        std::vector<std::string> selection;
        for (char** p = ids; p && *p; ++p) {
            selection.emplace_back(*p);
            free(*p);
        }
        free(ids);
        // All ids are checked before the model is touched, so one unknown id leaves the old
        // selection whole. An empty list passes and clears the selection.
        for (const auto& id : selection)
            if (!self.model.find(id))
                return fail(error, "объекта «" + id + "» нет в карте «" + self.mapPath + "»");
        self.model.setSelection(selection);
        if (self.hooks.selectionChanged)
            self.hooks.selectionChanged();
        return sd_bus_reply_method_return(m, "");
    }

    static int selection(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        Impl& self = of(userdata);
        std::vector<const char*> ids;
        for (const auto& id : self.model.selection())
            ids.push_back(id.c_str());
        // sd-bus finds the end of the array by this null; an empty selection sends an empty array.
        ids.push_back(nullptr);
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0)
            r = sd_bus_message_append_strv(reply, const_cast<char**>(ids.data()));
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        // Reached on success and failure alike; sd-bus accepts null here, and a sent message has
        // its own reference.
        sd_bus_message_unref(reply);
        return r;
    }

    static int list(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        return sd_bus_reply_method_return(m, "s", MapToJson(of(userdata).model).c_str());
    }

    static int mapPathOf(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        return sd_bus_reply_method_return(m, "s", of(userdata).mapPath.c_str());
    }

    // The add-in's Example runs a wait of its own: never inside this handler.
    // The call is answered from the event loop once the add-in is done.
    static int runAddin(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        Impl& self = of(userdata);
        const char* progId = nullptr;
        int r = sd_bus_message_read(m, "s", &progId);
        if (r < 0)
            return r;
        if (!self.hooks.runAddin)
            return fail(error, "надстройки недоступны");
        // Keeps the call message alive after this handler returns, for the later reply. The unref
        // at the end of the timer's function balances it.
        sd_bus_message_ref(m);
        const std::string id = progId;
        // The timer's function captures no Impl and only a weak connection, so both may go away
        // while the add-in runs. In that case no reply is sent.
        std::weak_ptr<Connection> weak = self.bus;
        auto run = self.hooks.runAddin;
        QTimer::singleShot(0, [m, id, weak, run] {
            std::string failure;
            try {
                run(id);
            } catch (const std::exception& e) {
                // Caught here so that it does not escape into the event loop; the text becomes the
                // caller's error, and an empty text stands for success.
                failure = e.what();
            }
            if (auto bus = weak.lock(); bus && bus->isOpen()) {
                if (failure.empty()) {
                    sd_bus_reply_method_return(m, "");
                } else {
                    sd_bus_error e = SD_BUS_ERROR_NULL;
                    sd_bus_error_set(&e, "Varko.Error.Failed", failure.c_str());
                    sd_bus_reply_method_error(m, &e);
                    sd_bus_error_free(&e);
                }
                bus->rearm();
            }
            sd_bus_message_unref(m);
        });
        // A positive result tells sd-bus that the call is taken, so it sends no answer of its own
        // meanwhile.
        return 1;
    }
};

namespace {

// The two strings are the argument and result signatures, which must match what each handler reads
// and replies.
const sd_bus_vtable HostVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Select", "as", "", &HostBus::Impl::select, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Selection", "", "as", &HostBus::Impl::selection, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("List", "", "s", &HostBus::Impl::list, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("MapPath", "", "s", &HostBus::Impl::mapPathOf, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RunAddin", "s", "", &HostBus::Impl::runAddin, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

HostBus::HostBus(std::shared_ptr<Connection> bus, HostModel& model, std::string mapPath, Hooks hooks,
                 const std::string& name)
    : impl_(new Impl{std::move(bus), model, std::move(mapPath), std::move(hooks), name})
{
    sd_bus* b = impl_->bus->bus();
    int r = sd_bus_add_object_vtable(b, &impl_->slot, "/Varko/Host", "Varko.Host", HostVtable, impl_.get());
    if (r < 0)
        throw OleError("Varko.Host не зарегистрирован на шине: " + std::string(strerror(-r)));
    // With an empty name the object is still served, but only under the connection's unique bus
    // name.
    if (!name.empty()) {
        // Without flags the request neither queues nor replaces an owner: a name held by another
        // connection fails at once with -EEXIST.
        r = sd_bus_request_name(b, name.c_str(), 0);
        if (r < 0) {
            // The destructor does not run when a constructor throws, so the slot has to be
            // released by hand.
            sd_bus_slot_unref(impl_->slot);
            throw OleError("имя " + name + " на шине не получено: " + std::string(strerror(-r)) +
                           (r == -EEXIST ? " (его держит другой varko)" : ""));
        }
    }
    impl_->bus->rearm();
}

HostBus::~HostBus()
{
    // The name goes first, so new callers stop finding the host; then the slot, while the Impl
    // that its handlers use still exists.
    if (!impl_->name.empty() && impl_->bus->isOpen())
        sd_bus_release_name(impl_->bus->bus(), impl_->name.c_str());
    sd_bus_slot_unref(impl_->slot);
}

} // namespace korvel
