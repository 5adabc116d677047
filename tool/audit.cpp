#include "tool/audit.hpp"

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "tool/io.hpp"
#include "tool/state.hpp"

namespace brelk {

namespace {

// This process's audit file, opened at the first record; none without
// BRELK_AUDIT, or when it cannot be made (said once on stderr: a test that
// asked for an audit must not read a missing one as "nothing happened").
std::ofstream* audit_file() {
    static std::once_flag once;
    static std::unique_ptr<std::ofstream> file;
    std::call_once(once, [] {
        const auto dir = platform::environment_variable("BRELK_AUDIT");
        if (!dir || dir->empty()) return;
        const fs::path path =
            path_from_utf8(*dir) / path_from_utf8(process_id_text() + "-" + new_unique_id() + ".jsonl");
        auto opened = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::app);
        if (!*opened) {
            report("cannot write the audit " + path_to_utf8(path));
            return;
        }
        file = std::move(opened);
    });
    return file.get();
}

}  // namespace

void audit(std::string_view by, std::string_view act, const Message& message) {
    std::ofstream* file = audit_file();
    if (!file) return;
    const std::uint64_t us = (platform::wall_clock_ticks_1601() - platform::unix_epoch_ticks_1601) / 10;
    const nlohmann::json record{{"us", us},
                                {"pid", platform::current_process_id()},
                                {"by", by},
                                {"act", act},
                                {"id", message.id},
                                {"text", message.text}};
    *file << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    file->flush();
}

}  // namespace brelk
