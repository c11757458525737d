// A small, repeatable driver of korvel-sim.so for an instruction counter: one extended
// board of the firmware model, then output orders through Write, input changes and an idle
// stretch, one phase after the other, each waited for. It prints wall-clock figures only
// as a check that every order and change arrived; the figures that matter come from
// running it under a counter, for instance
//
//   valgrind --tool=callgrind --toggle-collect=Write bench_write_cost --orders 200
//
// which counts the instructions of the Write calls alone (the host's thread), or with
// --toggle-collect on the API thread's functions for the input path and the idle poll.
//
//   bench_write_cost [--plugin PATH] [--orders N] [--inputs N] [--idle SECONDS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "boardsim/board_model.h"
#include "plugin_host.h"
#include "service_recorder.h"
#include "simbus/sim_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using boardsim::BoardModel;
using korvel::host::HostRequestRecord;
using korvel::host::HostServiceRecorder;
using korvel::host::PluginHost;
namespace fs = boost::filesystem;
namespace code = boardsim::code;

// The release of an order with alarm 0 is at (1, 0), long past: due at the next release
// step. (0, 0) would be a release time that never comes.
std::string outputOrder(int alarm) {
    return std::string(
               "<Kalo><Devices ID=\"4390912\"><Device Number=\"1\"><Trigger><Output "
               "Number=\"0\" Time=\"") +
           (alarm ? "0" : "1") + "\" Milliseconds=\"0\" Alarm=\"" + (alarm ? "1" : "0") +
           "\" Action=\"7\"/></Trigger></Device></Devices></Kalo>";
}

// Waits (sleeping, a counter runs slowly) until `done` holds; false after 30 s.
template <typename Done>
bool waitFor(Done done) {
    const Clock::time_point deadline = Clock::now() + 30s;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugin = KORVEL_SIM_PLUGIN_PATH;
    int orders = 100;
    int inputs = 100;
    int idleSeconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--plugin") {
            plugin = value;
        } else if (key == "--orders") {
            orders = std::atoi(value);
        } else if (key == "--inputs") {
            inputs = std::atoi(value);
        } else if (key == "--idle") {
            idleSeconds = std::atoi(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    const fs::path work = fs::temp_directory_path() / fs::unique_path("korvel-cost-%%%%-%%%%");
    fs::create_directories(work);
    fs::current_path(work);

    auto& bus = simbus::SimBus::instance();
    bus.clear();
    std::shared_ptr<BoardModel> model = BoardModel::extended();
    model->setSerial("B000");
    bus.attach("1-1", model);

    HostServiceRecorder recorder;
    recorder.setRetention(64);
    std::atomic<long> outputDocuments{0};
    std::atomic<long> inputDocuments{0};
    recorder.setListener([&](const HostRequestRecord& r) {
        if (!r.isDocument() || r.service != korvel::host::kServiceEvent) {
            return;
        }
        if (r.data.find("<Output Number=\"0\"") != std::string::npos) {
            outputDocuments.fetch_add(1);
        } else if (r.data.find("<Input Number=\"0\"") != std::string::npos) {
            inputDocuments.fetch_add(1);
        }
    });
    PluginHost host(plugin, recorder);
    host.load();
    host.startEventLoop();
    host.startRead();
    host.open();
    std::this_thread::sleep_for(300ms);

    auto output = [&] { return model->point(code::Output, 0).value_or(0); };
    const uint16_t off = output();  // the level of an output that is off
    int lost = 0;
    const Clock::time_point ordersStart = Clock::now();
    for (int i = 0; i < orders; ++i) {
        const long documents = outputDocuments.load();
        host.write(outputOrder(1));
        lost +=
            waitFor([&] { return output() != off && outputDocuments.load() > documents; }) ? 0 : 1;
        host.write(outputOrder(0));  // released at once: its time is long past
        lost += waitFor([&] { return output() == off; }) ? 0 : 1;
    }
    const double ordersTook = std::chrono::duration<double>(Clock::now() - ordersStart).count();

    bool level = true;
    const Clock::time_point inputsStart = Clock::now();
    for (int i = 0; i < inputs; ++i) {
        const long documents = inputDocuments.load();
        level = !level;
        model->setInput(0, level);
        lost += waitFor([&] { return inputDocuments.load() > documents; }) ? 0 : 1;
    }
    const double inputsTook = std::chrono::duration<double>(Clock::now() - inputsStart).count();

    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));

    host.shutDown();
    std::printf("%d order pairs in %.2f s, %d input changes in %.2f s, idle %d s, %d lost\n",
                orders, ordersTook, inputs, inputsTook, idleSeconds, lost);
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(work);
    return lost == 0 ? 0 : 1;
}
