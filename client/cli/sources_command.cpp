#include "client/cli/sources_command.h"

#include <cstdio>

#include "client/capture/platform_sources.h"

namespace lumivane {

const char* const SOURCES_USAGE =
    "  sources      list the monitors and windows that can be shared, with their indexes\n";

std::vector<Source> share_list() {
    std::vector<Source> list;
    auto enumerator = make_source_enumerator();
    (void)refresh_sources(*enumerator, list, std::nullopt);
    return list;
}

std::optional<int> run_sources_command(const std::vector<std::string_view>& args) {
    if (args.size() != 1 || args[0] != "sources") {
        return std::nullopt;
    }
    const std::vector<Source> list = share_list();
    for (size_t i = 0; i < list.size(); ++i) {
        std::printf("%zu  %s\n", i, list[i].name.c_str());
    }
    return 0;
}

}  // namespace lumivane
