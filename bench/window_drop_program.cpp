// The window with a page that reads one dropped file through drop_read, started by the window
// benchmark under its own display. The page takes the drop, asks for a mark, reads the file and
// checks it, then reports; the program answers with the peak resident size of itself and of each
// process it started (the web view's) since the mark.
//
//   window_drop_program <data folder> <file> [bytes per answer part]
//
// Output lines: "ready", "mark", one "memory <pid> <name> <resident at the mark KiB> <peak since
// the mark KiB> <peak reset 0|1> <resident now KiB>" per process, then "read <length> <intact 0|1>"
// or "failure <text>".

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

#include "bench/process_memory.h"
#include "core/util/json.h"
#include "desktop/platform/host/gtk_host.h"
#include "desktop/shell/drops.h"
#include "desktop/shell/task_pool.h"

using namespace drive;

namespace {

std::mutex output_lock;

void say(std::string const& line)
{
    std::lock_guard lock(output_lock);
    std::cout << line << std::endl;
}

// The file's byte at `index` is index % 251: a part shifted, repeated or left out shows.
char const* const page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarvik Drive</title></head>
<body><p id="status">loading</p>
<script>
const drive = window.__drive;
async function main() {
  const items = await drive.invoke('drops_take');
  await drive.invoke('bench_mark');
  const bytes = await drive.invoke('drop_read', { id: items[0].id });
  let intact = bytes instanceof Uint8Array && bytes.length === items[0].size;
  for (let i = 0; i < bytes.length && intact; i += 4093) intact = bytes[i] === i % 251;
  if (intact && bytes.length > 0) intact = bytes[bytes.length - 1] === (bytes.length - 1) % 251;
  document.getElementById('status').textContent = 'read';
  await drive.invoke('bench_done', { length: bytes.length, intact: intact });
}
main().catch(function (error) { drive.invoke('bench_failed', { error: String(error) }); });
</script></body></html>)HTML";

struct Mark {
    long resident_kib = 0;
    bool reset = false;
};

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: window_drop_program <data folder> <file> [bytes per answer part]\n";
        return 2;
    }
    std::vector<std::string> arguments { argv[0] };
    GtkHostSettings settings;
    settings.page.data_folder = argv[1];
    settings.page.serve = serve_files({ { "/index.html", WebAnswer { 200, "text/html; charset=utf-8", {}, page } } });
    if (argc > 3)
        settings.page.answer_part_size = std::stoull(argv[3]);

    Drops drops;
    drops.push({ std::filesystem::path(argv[2]) });
    TaskPool pool;
    std::map<pid_t, Mark> marks; // main thread

    GtkHost host(arguments, settings);
    host.set_call_handler([&](HostCall const& call, std::shared_ptr<CallReply> reply) {
        if (call.name == "drops_take") {
            reply->resolve_json(drop_items_json(drops.take()));
        } else if (call.name == "bench_mark") {
            // Everything the page holds so far stays; the peak from here on is the read's.
            for (auto const& process : bench::process_tree(::getpid())) {
                Mark mark;
                mark.reset = bench::reset_peak_resident(process.pid);
                mark.resident_kib = mark.reset ? bench::status_kib(process.pid, "VmRSS:") : bench::status_kib(process.pid, "VmHWM:");
                marks[process.pid] = mark;
            }
            say("mark");
            reply->resolve_json("null");
        } else if (call.name == "drop_read") {
            // As the command does: the file is read on a pool thread and answered from there.
            auto body = parse_json(call.body);
            std::string id = body && body->contains("id") && (*body)["id"].is_string() ? (*body)["id"].get<std::string>() : "";
            pool.submit(
                [&drops, reply, id] {
                    auto bytes = drops.read(id);
                    if (bytes)
                        reply->resolve_bytes(std::move(*bytes));
                    else
                        reply->reject(drop_read_error_text(bytes.error()));
                },
                [reply] { reply->reject("the read failed"); });
        } else if (call.name == "bench_done") {
            for (auto const& process : bench::process_tree(::getpid())) {
                auto mark = marks.find(process.pid);
                Mark at_mark = mark != marks.end() ? mark->second : Mark {};
                // The line is split at spaces: a name keeps none.
                std::string name = process.name;
                std::replace(name.begin(), name.end(), ' ', '_');
                say("memory " + std::to_string(process.pid) + " " + name + " " + std::to_string(at_mark.resident_kib) + " "
                    + std::to_string(bench::status_kib(process.pid, "VmHWM:")) + " " + (at_mark.reset ? "1" : "0") + " "
                    + std::to_string(bench::status_kib(process.pid, "VmRSS:")));
            }
            auto body = parse_json(call.body);
            bool intact = body && (*body)["intact"] == true;
            say("read " + (body ? (*body)["length"].dump() : std::string("?")) + " " + (intact ? "1" : "0"));
            reply->resolve_json("null");
            host.exit(0);
        } else if (call.name == "bench_failed") {
            say("failure " + call.body);
            reply->resolve_json("null");
            host.exit(1);
        } else {
            return false;
        }
        return true;
    });
    return host.run([&] {
        (void)host.window_request(WindowRequest::Show);
        say("ready");
    });
}
