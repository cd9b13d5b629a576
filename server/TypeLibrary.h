#pragma once

// A type library read from its annotated D-Bus introspection document: the
// library's attributes, its interfaces with their methods and DISPIDs, and
// its classes. See Korvel.xml for the annotations.

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

struct TypeLibrary {
    struct Import {
        std::string file, libid, version, supplies;
    };
    struct Arg {
        std::string name, busType, direction, type;
    };
    struct Method {
        std::string name;
        int dispid = 0;
        std::string result;
        std::vector<Arg> args;
        // The D-Bus signature of the arguments going in.
        std::string inSignature() const;
    };
    struct Interface {
        std::string busName;  // "Korvel.IAX_Object"
        std::string name;     // "IAX_Object"
        std::string iid, kind, typeFlags, base, helpString;
        int major = 0, minor = 0;
        int vtableEntries = 0;
        std::vector<Method> methods;
    };
    struct CoClass {
        std::string name, clsid, helpString, typeFlags, defaultInterface;
        int major = 0, minor = 0;
    };

    std::string name, helpString, libid, sysKind;
    int major = 0, minor = 0;
    uint32_t lcid = 0;
    std::vector<Import> imports;
    std::vector<Interface> interfaces;
    std::vector<CoClass> classes;

    const Interface* findInterface(const std::string& busName) const;
    // Library name, ".", class name.
    std::string progId(const CoClass& c) const { return name + "." + c.name; }
};

// Reads and checks a type library document; `origin` names it in errors.
// Throws OleError saying what is missing or wrong, and where.
TypeLibrary ParseTypeLibrary(const QByteArray& document, const std::string& origin);
// The same from a file or a resource path (":/...").
TypeLibrary LoadTypeLibrary(const QString& path);

} // namespace korvel
