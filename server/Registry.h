#pragma once

// The registry of classes (HKEY_CLASSES_ROOT) as a REGEDIT4 text file, and
// the server's registration in it and on the session bus (a D-Bus activation
// file).

#include "TypeLibrary.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel {

// Keys are named below HKEY_CLASSES_ROOT ("CLSID\\{...}"), compared without
// regard to case; a value's name "" is the key's default value ("@").
class RegistryFile {
public:
    explicit RegistryFile(std::string path) : path_(std::move(path)) {}

    // Reads the file; a missing one is an empty registry. Throws OleError
    // naming the file and the line that is not REGEDIT4.
    void load();
    // Writes a new file beside the old one and renames it over it, so that an
    // interrupted write leaves the old file whole. Throws OleError naming it.
    void save() const;

    void setValue(const std::string& key, const std::string& name, const std::string& value);
    // Removes the key with all its subkeys.
    void deleteKey(const std::string& key);
    bool hasKey(const std::string& key) const;
    // A string value; empty when absent (or not a string).
    std::optional<std::string> value(const std::string& key, const std::string& name = "") const;

    struct Entry {
        std::string key, name, value;
    };
    // Every string value in file order.
    std::vector<Entry> entries() const;
    std::vector<std::string> keys() const;
    const std::string& path() const { return path_; }

private:
    struct Value {
        std::string name;
        std::string raw;  // as written after "=", other programs' kinds kept verbatim
    };
    struct Key {
        std::string name;  // below HKEY_CLASSES_ROOT
        std::vector<Value> values;
    };
    Key* find(const std::string& key);
    const Key* find(const std::string& key) const;

    std::string path_;
    std::vector<Key> keys_;
};

// $KORVEL_REGISTRY, else $XDG_DATA_HOME/korvel/classes.reg.
std::string RegistryPath();
// $KORVEL_SERVICE_DIR, else $XDG_DATA_HOME/dbus-1/services.
std::string ServiceDirectory();
// The full path of the running executable.
std::string ExecutablePath();
// A path as the registry and the activation file hold it: in double quotes
// when it contains a space.
std::string QuotedPath(const std::string& path);

// What registration writes for one class of a type library.
struct ServerClass {
    std::string clsid, progId, description;
};

// Writes the type library's standard entries, the class's entries in their
// order, and "<ProgID>.service" (Exec = the executable with -Embedding).
// Throws OleError naming the file that could not be written.
void RegisterServer(const TypeLibrary& library, const ServerClass& cls, const std::string& executable,
                    const std::string& registryPath, const std::string& serviceDirectory);
// Removes every entry RegisterServer writes and the activation file; keeps
// everything else in the registry file.
void UnregisterServer(const TypeLibrary& library, const ServerClass& cls,
                      const std::string& registryPath, const std::string& serviceDirectory);

} // namespace korvel
