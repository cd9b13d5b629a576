/*
 * Turns the command line into a VarkoOptions value and rejects combinations that make no sense
 * together. Arguments are read left to right, with a value either attached by an equals sign or
 * taken from the next argument. The checks between options run after the whole line is read, so
 * the order of the options does not matter. Errors leave as std::invalid_argument with a message
 * for the user.
 */
#include "VarkoOptions.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace korvel {

namespace {

// Splits at commas without trimming blanks or dropping duplicates.
std::vector<std::string> splitIds(const std::string& list)
{
    std::vector<std::string> ids;
    size_t start = 0;
    // The comparison includes the end so that a trailing comma is noticed. "a," leaves start at 2,
    // equal to the size, and yields an empty id, which throws; "a,b" ends with start at 4, past
    // the size of 3.
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        std::string id = list.substr(start, comma - start);
        if (id.empty())
            throw std::invalid_argument("--select: пустой идентификатор в «" + list + "»");
        ids.push_back(id);
        start = comma + 1;
    }
    return ids;
}

} // namespace

VarkoOptions ParseVarkoOptions(const std::vector<std::string>& args)
{
    VarkoOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        // Only the first equals sign splits, so --map=a=b gives the value "a=b". Arguments without
        // two leading dashes are left whole.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        // May advance i past the next argument, so it must run once per option. A following
        // argument that begins with two dashes is taken for an option, not a value; such a value
        // has to be attached with an equals sign.
        auto takeValue = [&]() {
            if (!inlineValue) {
                if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)
                    throw std::invalid_argument(name + ": нужно значение");
                value = args[++i];
            }
            if (value.empty())
                throw std::invalid_argument(name + ": пустое значение");
            return value;
        };
        // Rejects --list=1 and also --list=, since the equals sign alone marks an inline value.
        auto noValue = [&]() {
            if (inlineValue)
                throw std::invalid_argument(name + ": значение не нужно");
        };
        // When an option with a value is repeated, the later value replaces the earlier one.
        if (name == "--map")
            o.map = takeValue();
        else if (name == "--write-demo")
            o.writeDemo = takeValue();
        else if (name == "--write-ini")
            o.writeIni = takeValue();
        else if (name == "--select")
            o.select = splitIds(takeValue());
        else if (name == "--run-addin")
            o.runAddin = takeValue();
        else if (name == "--log-calls")
            o.logCalls = takeValue();
        else if (name == "--exit-after-addin")
            noValue(), o.exitAfterAddin = true;
        else if (name == "--demo")
            noValue(), o.demo = true;
        else if (name == "--list")
            noValue(), o.list = true;
        else if (name == "--help" || name == "-h")
            noValue(), o.help = true;
        else
            throw std::invalid_argument("неизвестный параметр «" + args[i] + "»");
    }
    // Counts the map sources given, from 0 to 3. For example, --demo with --map FILE makes 2 and
    // is refused.
    const int maps = !o.map.empty() + o.demo + !o.writeDemo.empty();
    if (maps > 1)
        throw std::invalid_argument("--map, --demo и --write-demo исключают друг друга");
    if (maps == 0 && (o.list || !o.select.empty()))
        throw std::invalid_argument(std::string(o.list ? "--list" : "--select") +
                                    ": не задана карта (--map FILE, --demo или --write-demo FILE)");
    // A run without a map is accepted for --help, and for --write-ini, which needs none.
    if (!o.help && maps == 0 && o.writeIni.empty())
        throw std::invalid_argument("не задана карта: --map FILE, --demo или --write-demo FILE");
    if (o.exitAfterAddin && o.runAddin.empty())
        throw std::invalid_argument("--exit-after-addin: не задана надстройка (--run-addin PROGID)");
    return o;
}

// The text contains the path that DemoMapPath() yields now, so it depends on the environment.
std::string VarkoUsage()
{
    return "Использование: varko (--map FILE | --demo | --write-demo FILE) [--select ID,ID] [--list]\n"
           "                [--write-ini FILE] [--run-addin PROGID [--exit-after-addin]]\n"
           "                [--log-calls FILE]\n"
           "  --map FILE         открыть карту\n"
           "  --demo             встроенная демонстрационная карта в новом файле\n"
           "                     (" + DemoMapPath() + ")\n"
           "  --write-demo FILE  записать демонстрационную карту в FILE и закончить\n"
           "  --write-ini FILE   записать демонстрационный DB.ini (Windows-1251) в FILE\n"
           "  --select ID,ID     выделить объекты\n"
           "  --list             вывести объекты карты в JSON и закончить\n"
           "  --run-addin PROGID запустить надстройку (Start, Example, Stop), когда окно откроется\n"
           "  --exit-after-addin закончить работу, когда надстройка закончит\n"
           "  --log-calls FILE   записать в FILE все вызовы надстроек к карте (в конце работы)\n";
}

// A variable that is set but empty counts as unset. With XDG_DATA_HOME=/data the result is
// /data/varko/demo.vkm. Only the path is composed here; the caller has to create the directory.
std::string DemoMapPath()
{
    namespace fs = std::filesystem;
    fs::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = fs::path(home) / ".local" / "share";
    else
        base = fs::temp_directory_path();
    return (base / "varko" / "demo.vkm").string();
}

} // namespace korvel
