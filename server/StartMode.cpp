/*
 * Picks the process's start mode from its arguments: each switch is looked up over the whole
 * argument list, in a fixed order of precedence, so the order of the arguments themselves does not
 * matter.
 */
#include "StartMode.h"

namespace korvel {

namespace {

// Only a is folded, and only a to z, so b must be given in upper case.
bool sameIgnoringCase(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != b[i])
            return false;
    }
    return i == a.size() && !b[i];
}

bool findSwitch(const std::vector<std::string>& args, const char* name)
{
    // One leading character is dropped: "/Embedding" matches EMBEDDING, "--embedding" does not.
    for (const auto& a : args)
        if (!a.empty() && (a[0] == '-' || a[0] == '/') && sameIgnoringCase(a.substr(1), name))
            return true;
    return false;
}

} // namespace

StartMode FindStartMode(const std::vector<std::string>& args)
{
    if (findSwitch(args, "AUTOMATION") || findSwitch(args, "EMBEDDING"))
        return StartMode::Automation;
    if (findSwitch(args, "REGSERVER"))
        return StartMode::RegServer;
    if (findSwitch(args, "UNREGSERVER"))
        return StartMode::UnregServer;
    return StartMode::Standalone;
}

const char* StartModeName(StartMode mode)
{
    switch (mode) {
    case StartMode::Standalone:
        return "standalone";
    case StartMode::Automation:
        return "automation";
    case StartMode::RegServer:
        return "registration";
    case StartMode::UnregServer:
        return "unregistration";
    }
    return "?";
}

} // namespace korvel
