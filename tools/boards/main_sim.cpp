// korvel-boards on the simulated bus: the boards of --simulate are attached in this
// process, numbered as korvel-host --simulate numbers them; the INI file defaults to the
// one korvel-sim.so keeps in its working directory.
#include <sstream>
#include <string>
#include <vector>

#include "boards_tool.h"
#include "boardsim/board_model.h"
#include "simbus/sim_bus.h"

namespace {

using boardsim::BoardModel;

// Numbering runs on across the choices: basic:2 followed by poe gives SIM-B1, SIM-B2 and SIM-P3 on
// ports 1-1, 1-2 and 1-3. Choices are handled in order, so boards from those ahead of a bad one
// are already attached when the message is returned.
std::string attach(const std::vector<std::string>& choices) {
    int number = 0;
    for (const std::string& choice : choices) {
        // Without a colon find() gives npos, so the model is the whole choice and the count stays
        // 1.
        const size_t colon = choice.find(':');
        const std::string model = choice.substr(0, colon);
        int count = 1;
        if (colon != std::string::npos) {
            try {
                count = std::stoi(choice.substr(colon + 1));
            } catch (const std::exception&) {
                // std::stoi throws when no number leads the text or it does not fit an int; 0
                // sends both cases to the range check, so they share its message.
                count = 0;
            }
            if (count < 1 || count > 9) {
                return "a board count of 1 to 9 wanted, not \"" + choice.substr(colon + 1) + "\"";
            }
        }
        if (model != "basic" && model != "extended" && model != "poe") {
            return "model basic, extended or poe wanted, not \"" + model + "\"";
        }
        for (int i = 0; i < count; ++i) {
            ++number;
            auto board = model == "basic"      ? BoardModel::basic()
                         : model == "extended" ? BoardModel::extended()
                                               : BoardModel::poe();
            const char letter = model == "basic" ? 'B' : model == "extended" ? 'X' : 'P';
            board->setSerial("SIM-" + std::string(1, letter) + std::to_string(number));
            board->setName("Simulated " + model + " " + std::to_string(number));
            simbus::SimBus::instance().attach("1-" + std::to_string(number), board);
        }
    }
    return std::string();
}

// "input N LEVEL" (also button, psalarm): a raw level on the watched board.
std::string feed(const std::string& port, const std::string& line) {
    std::istringstream in(line);
    std::string kind;
    int index = -1;
    int level = -1;
    // Negative numbers are refused here, before the casts to uint16_t below could turn -1 into
    // 65535.
    if (!(in >> kind >> index >> level) || index < 0 || level < 0) {
        return "\"" + line + "\": input|button|psalarm N LEVEL wanted";
    }
    // The numbers are the model's list codes for inputs, buttons and power-supply alarms; 255
    // marks any other word, which is refused before setPoint() is called.
    const uint8_t type = kind == "input" ? 0 : kind == "button" ? 2 : kind == "psalarm" ? 3 : 255;
    auto board = simbus::SimBus::instance().board(port);
    if (type == 255 || !board ||
        !board->setPoint(type, static_cast<uint16_t>(index), static_cast<uint16_t>(level))) {
        return "\"" + line + "\": no such point on the board";
    }
    return std::string();
}

}  // namespace

int main(int argc, char* argv[]) {
    korvel::boards::ToolSetup setup;
    setup.simulated = true;
    setup.defaultIni = "usbdio/usbdio.ini";
    setup.attach = attach;
    setup.feed = feed;
    const int status = korvel::boards::runBoardsTool(argc, argv, setup);
    simbus::SimBus::instance().clear();
    return status;
}
