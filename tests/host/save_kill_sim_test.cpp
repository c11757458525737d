// Kills during saves: a host process (a child of this test: the stand-in fixture with
// korvel-sim.so) is killed with SIGKILL at a random moment while it hands the plug-in
// storage documents that rename and re-polarise board 1's inputs (each one saved to
// korvel.xml), while board 1 is unplugged and plugged in again and new boards arrive
// (each one given a section of usbdio.ini). The next host process's Open must then find
// each file whole, old or new: board 1's inputs all of one generation no older than the
// last one the killed process had seen sent, and both boards under their numbers.
// KORVEL_SAVE_KILLS sets the number of kills (default 100).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <tinyxml.h>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "sim_plugin_support.h"
#include "support/bounded_call.h"
#include "support/temp_dir.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;

int killCount() {
    const char* text = std::getenv("KORVEL_SAVE_KILLS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 100;
}

std::string inputName(int generation, int input) {
    return "g" + std::to_string(generation) + "-" + std::to_string(input);
}

constexpr std::chrono::seconds kNextOpenDeadline{10};

constexpr int kInputsOfOne = 8;  // the extended board
constexpr int kInputsOfTwo = 4;  // the PoE board

std::string renamedInputs(int board, int inputs, int generation) {
    std::string device = "<Device Number=\"" + std::to_string(board) + "\"><Trigger>";
    for (int i = 0; i < inputs; ++i) {
        device += "<Input Number=\"" + std::to_string(i) + "\" Name=\"" + inputName(generation, i) +
                  "\" NormallyClosed=\"" + std::to_string(generation % 2) + "\"/>";
    }
    return device + "</Trigger></Device>";
}

// Renames all inputs of boards 1 and 2 and sets their polarity to the generation's parity.
std::string storageDocument(int generation) {
    return "<Kalo><Storage><Disk Name=\"sda\" RaidPort=\"1\"/></Storage><Devices "
           "ID=\"4390912\">" +
           renamedInputs(1, kInputsOfOne, generation) + renamedInputs(2, kInputsOfTwo, generation) +
           "</Devices></Kalo>";
}

// Notes from the host process to the test, one line each, through a pipe that outlives it.
void note(int fd, char kind, int generation) {
    const std::string line = std::string(1, kind) + std::to_string(generation) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) {
        _exit(3);
    }
}

// Every host process starts with these two boards attached, as boards 1 and 2.
void attachBoardsOneAndTwo(simbus::SimBus& bus) {
    auto extended = BoardModel::extended();
    extended->setSerial("SIM-X1");
    bus.attach("1-1", extended);
    auto poe = BoardModel::poe();
    poe->setSerial("SIM-P2");
    bus.attach("1-2", poe);
}

// The host process that is killed: loads and opens the plug-in, then saves generation
// after generation ("S" before handing one over, "A" once the plug-in has sent it to
// the host, which it does as it saves) while boards come and go. Never returns.
[[noreturn]] void runHostToBeKilled(int fd, int kill, int firstGeneration) {
    simbus::SimBus& bus = simbus::SimBus::instance();
    attachBoardsOneAndTwo(bus);
    {
        HostServiceRecorder recorder;
        recorder.setListener([fd](const HostRequestRecord& r) {
            const std::string mark = "Name=\"g";
            const size_t at = r.data.find(mark);
            if (r.isDocument() && r.service == kServiceConfig && at != std::string::npos) {
                note(fd, 'A', std::atoi(r.data.c_str() + at + mark.size()));
                const size_t two = r.data.find("<Device Number=\"2\"");
                const size_t inTwo = two == std::string::npos ? two : r.data.find(mark, two);
                if (inTwo != std::string::npos) {
                    note(fd, 'B', std::atoi(r.data.c_str() + inTwo + mark.size()));
                }
            }
        });
        PluginHost host(simPluginPath(), recorder);
        setDetectionTiming(1, nullptr);
        host.load();
        host.open();
        host.startEventLoop();
        for (int generation = firstGeneration;; ++generation) {
            note(fd, 'S', generation);
            host.ioctl(2, storageDocument(generation));
            switch (generation % 6) {
                case 1:
                    bus.detach("1-1");
                    break;
                case 2: {
                    // A board never seen before: the next pass gives it a section.
                    auto visitor = BoardModel::basic();
                    visitor->setSerial("SIM-V" + std::to_string(kill) + "-" +
                                       std::to_string(generation));
                    bus.attach("1-3", visitor);
                    break;
                }
                case 3:
                    bus.replug("1-1");
                    break;
                case 5:
                    bus.detach("1-3");
                    break;
                default:
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

// The next host process: Open with boards 1 and 2 attached; writes the configuration
// document the plug-in sent to the host after loading korvel.xml. Returns the exit
// status of that child process.
int runNextHost(const std::string& out) {
    simbus::SimBus& bus = simbus::SimBus::instance();
    attachBoardsOneAndTwo(bus);
    int status = 4;
    {
        HostServiceRecorder recorder;
        PluginHost host(simPluginPath(), recorder);
        host.load();
        host.open();
        for (const HostRequestRecord& r : recorder.documents()) {
            if (r.service == kServiceConfig && r.data.find("<Devices") != std::string::npos) {
                if (FILE* file = std::fopen(out.c_str(), "wb")) {
                    std::fwrite(r.data.data(), 1, r.data.size(), file);
                    std::fclose(file);
                    status = 0;
                }
                break;
            }
        }
        host.close();
        host.unload();
    }
    std::fflush(nullptr);
    return status;
}

struct Notes {
    int started = 0;  // the last generation handed over
    int sent = 0;     // the last generation the plug-in sent to the host
    int sentTwo = 0;  // the same of board 2's inputs
};

Notes readNotes(int fd) {
    Notes notes;
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        all.append(buffer, static_cast<size_t>(n));
    }
    size_t at = 0;
    for (size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
        const int generation = std::atoi(all.c_str() + at + 1);
        if (all[at] == 'S') {
            notes.started = generation;
        } else if (all[at] == 'B' && generation > notes.sentTwo) {
            notes.sentTwo = generation;
        } else if (all[at] == 'A' && generation > notes.sent) {
            notes.sent = generation;
        }
    }
    return notes;
}

// The generation of a board's inputs in a configuration document; -1 when they are not
// all `inputs` of one generation with its polarity, 0 for the default names.
int generationOf(const TiXmlElement& device, int inputs) {
    const TiXmlElement* trigger = device.FirstChildElement("Trigger");
    if (trigger == nullptr) {
        return -1;
    }
    int found = -2;
    int count = 0;
    for (const TiXmlElement* input = trigger->FirstChildElement("Input"); input != nullptr;
         input = input->NextSiblingElement("Input")) {
        int number = -1;
        int closed = -1;
        input->QueryIntAttribute("Number", &number);
        input->QueryIntAttribute("NormallyClosed", &closed);
        const char* name = input->Attribute("Name");
        const std::string text = name != nullptr ? name : "";
        int generation = 0;
        if (text != "Input " + std::to_string(number + 1)) {
            generation = text.size() > 1 && text[0] == 'g' ? std::atoi(text.c_str() + 1) : -1;
            if (generation <= 0 || text != inputName(generation, number) ||
                closed != generation % 2) {
                return -1;
            }
        }
        if (found != -2 && generation != found) {
            return -1;
        }
        found = generation;
        ++count;
    }
    return count == inputs ? found : -1;
}

const TiXmlElement* deviceNumbered(const TiXmlElement& devices, int number) {
    for (const TiXmlElement* d = devices.FirstChildElement("Device"); d != nullptr;
         d = d->NextSiblingElement("Device")) {
        int n = 0;
        if (d->QueryIntAttribute("Number", &n) == TIXML_SUCCESS && n == number) {
            return d;
        }
    }
    return nullptr;
}

// Keeps the INI file's sections in hand between kills (never during one): the sections
// of boards 1 and 2 stay, the visitors' go once the file is nearly full.
void trimVisitors(const std::string& path, const boost::property_tree::ptree& ini) {
    if (ini.size() < 9) {
        return;
    }
    boost::property_tree::ptree kept;
    for (const auto& [name, section] : ini) {
        if (name == "device0" || name == "device1") {
            kept.add_child(name, section);
        }
    }
    boost::property_tree::write_ini(path, kept);
}

TEST(SaveKillTest, TheNextOpenFindsEachFileOldOrNewAndEveryBoardUnderItsNumber) {
    InTempWorkingDirectory workDir;
    std::mt19937 random(20261224);
    std::uniform_int_distribution<int> delayUs(0, 400000);
    const int kills = killCount();
    int generation = 1;
    int lastSeen = 0;  // generations before this one may be gone for good
    int lastSeenTwo = 0;
    int newerFound = 0;
    size_t visitorSections = 0;  // sections of usbdio.ini written by the killed processes
    for (int kill = 1; kill <= kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            runHostToBeKilled(fds[1], kill, generation);
        }
        ::close(fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the host process ended by itself";
        const Notes notes = readNotes(fds[0]);
        ::close(fds[0]);

        const std::string out = workDir.dir().file("next-open.xml");
        std::remove(out.c_str());
        // A load and the saves of one Open take milliseconds: far more means a save that
        // waits or loops, which must fail here rather than run the suite out of time.
        const std::optional<std::string> next = korvel::test::runInChild(
            [&out] { return std::to_string(runNextHost(out)); }, kNextOpenDeadline);
        ASSERT_TRUE(next.has_value())
            << "the next host process did not end within " << kNextOpenDeadline.count() << " s";
        ASSERT_EQ(*next, "0") << "the next host process failed";

        TiXmlDocument config;
        ASSERT_TRUE(config.LoadFile(out.c_str())) << config.ErrorDesc();
        const TiXmlElement* devices = config.RootElement()->FirstChildElement("Devices");
        ASSERT_NE(devices, nullptr);
        const TiXmlElement* one = deviceNumbered(*devices, 1);
        const TiXmlElement* two = deviceNumbered(*devices, 2);
        ASSERT_NE(one, nullptr);
        ASSERT_NE(two, nullptr);
        EXPECT_STREQ(one->Attribute("Serial"), "SIM-X1");
        EXPECT_STREQ(two->Attribute("Serial"), "SIM-P2");
        const int found = generationOf(*one, kInputsOfOne);
        ASSERT_GE(found, 0) << "board 1's inputs are not of one generation";
        // Both boards' settings come in one document and are saved together, also when
        // the document comes while board 1 is away.
        const int foundTwo = generationOf(*two, kInputsOfTwo);
        EXPECT_EQ(foundTwo, found) << "board 1 and board 2 of different generations";
        EXPECT_GE(foundTwo, std::max(lastSeenTwo, notes.sentTwo - 1))
            << "board 2: started " << notes.started << ", sent " << notes.sentTwo;
        EXPECT_LE(foundTwo, std::max(notes.started, lastSeenTwo));
        lastSeenTwo = std::max(lastSeenTwo, foundTwo);
        // Old or new: not older than what the killed process had already seen sent (the
        // document goes to the host as it is saved, so the one before it may be what
        // stands), and never a generation it had not handed over yet.
        EXPECT_GE(found, std::max(lastSeen, notes.sent - 1))
            << "started " << notes.started << ", sent " << notes.sent;
        EXPECT_LE(found, std::max(notes.started, lastSeen));
        newerFound += found > lastSeen ? 1 : 0;
        lastSeen = std::max(lastSeen, found);

        boost::property_tree::ptree ini;
        ASSERT_NO_THROW(boost::property_tree::read_ini("usbdio/usbdio.ini", ini));
        EXPECT_EQ(ini.get<std::string>("device0.serial", ""), "SIM-X1");
        EXPECT_EQ(ini.get<std::string>("device0.type", ""), "DIOX");
        EXPECT_EQ(ini.get<std::string>("device1.serial", ""), "SIM-P2");
        EXPECT_EQ(ini.get<std::string>("device1.type", ""), "DIOPOE");
        // Every other section a visitor's, whole: a value cut short would still parse.
        for (const auto& [name, section] : ini) {
            if (name == "device0" || name == "device1") {
                continue;
            }
            const std::string serial = section.get<std::string>("serial", "");
            int visitorKill = 0;
            int visitorGeneration = 0;
            char end = 0;
            EXPECT_TRUE(std::sscanf(serial.c_str(), "SIM-V%d-%d%c", &visitorKill,
                                    &visitorGeneration, &end) == 2 &&
                        visitorKill >= 1 && visitorKill <= kill &&
                        serial == "SIM-V" + std::to_string(visitorKill) + "-" +
                                      std::to_string(visitorGeneration))
                << name << " serial " << serial;
            EXPECT_EQ(section.get<std::string>("type", ""), "DIO84") << name;
            EXPECT_EQ(section.size(), 2u) << name;
        }
        visitorSections += ini.size() > 2 ? ini.size() - 2 : 0;
        trimVisitors("usbdio/usbdio.ini", ini);
        generation = std::max(generation, notes.started + 1);
    }
    // The kills come at all moments: some after a save went through.
    EXPECT_GT(newerFound, 0);
    std::printf(
        "save kills: %d, generations handed over %d, newer version found %d times, "
        "visitor sections standing %zu\n",
        kills, generation - 1, newerFound, visitorSections);
}

}  // namespace
}  // namespace korvel::host::testing
