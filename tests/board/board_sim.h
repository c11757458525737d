// Helpers of the board tests: an event loop on a thread of its own, a recorder of the
// documents a board sends and of log lines, and printing of TinyXML elements.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log_sink.h"
#include "base/mutex.h"
#include "board/action_table.h"
#include "board/trigger_board.h"
#include "device/device_sim.h"

namespace korvel::test {

// A host's output order as the command parser makes it.
inline TriggerEvent order(int32_t device, int32_t index, int32_t action, bool alarm,
                          int32_t time = 0, int32_t ms = 0) {
    TriggerEvent e;
    e.device = device;
    e.index = index;
    e.action = action;
    e.alarm = alarm ? 1 : 0;
    e.time = time;
    e.milliseconds = ms;
    return e;
}

// The root element of a text, as a copy the caller owns; a text that does not parse fails
// the test.
inline std::unique_ptr<TiXmlElement> parseElement(const std::string& text) {
    TiXmlDocument document;
    document.Parse(text.c_str());
    EXPECT_FALSE(document.Error()) << text;
    const TiXmlElement* root = document.RootElement();
    return root ? std::make_unique<TiXmlElement>(*root) : nullptr;
}

// The element printed on one line, as it appears inside a document.
inline std::string printElement(const TiXmlElement* element) {
    if (element == nullptr) {
        return "<null>";
    }
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element->Accept(&printer);
    return printer.Str();
}

// An event loop run by a thread of its own, as the host lends the plug-in one.
class LoopThread {
  public:
    LoopThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~LoopThread() { stop(); }

    boost::asio::io_context& io() { return io_; }

    // Runs the work on the loop thread and waits for it.
    void run(const std::function<void()>& work) {
        std::packaged_task<void()> task(work);
        std::future<void> done = task.get_future();
        boost::asio::post(io_, [&task] { task(); });
        done.get();
    }

    // Ends the loop and waits for its thread; queued work does not run.
    void stop() {
        if (thread_.joinable()) {
            guard_.reset();
            io_.stop();
            thread_.join();
        }
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Documents a board hands to its sink, in order.
class DocumentLog {
  public:
    CTriggerBoard::DocumentSink sink() {
        return [this](const std::string& text, uint32_t service) {
            MutexLock lock(mutex_);
            documents_.push_back(text);
            services_.push_back(service);
            changed_.notifyAll();
        };
    }
    std::vector<std::string> documents() const {
        MutexLock lock(mutex_);
        return documents_;
    }
    std::vector<uint32_t> services() const {
        MutexLock lock(mutex_);
        return services_;
    }
    // False when fewer than n documents have come after the timeout.
    bool waitForCount(size_t n, std::chrono::milliseconds timeout = 5000ms) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        MutexLock lock(mutex_);
        while (documents_.size() < n) {
            if (!changed_.waitUntil(lock, deadline)) {
                return documents_.size() >= n;
            }
        }
        return true;
    }

  private:
    mutable Mutex mutex_;
    mutable CondVar changed_;
    std::vector<std::string> documents_ GUARDED_BY(mutex_);
    std::vector<uint32_t> services_ GUARDED_BY(mutex_);
};

// Log lines of the layers below the host while an instance lives.
class LogCapture {
  public:
    LogCapture() {
        lines().clear();
        setLogSink(&LogCapture::take);
    }
    ~LogCapture() { setLogSink(nullptr); }

    struct Line {
        int32_t level;
        std::string text;
    };
    static std::vector<Line> all() {
        MutexLock lock(mutex());
        return lines();
    }

  private:
    static void take(int32_t level, const char* text) {
        MutexLock lock(mutex());
        lines().push_back({level, text});
    }
    static Mutex& mutex() {
        static Mutex m;
        return m;
    }
    static std::vector<Line>& lines() {
        static std::vector<Line> l;
        return l;
    }
};

// Output event document as the board sends it.
inline std::string outputEvent(int32_t device, int32_t index, bool alarm, int32_t time,
                               int32_t ms) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><Kalo><Devices ID="4390912"><Device Number=")" +
           std::to_string(device) + R"("><Trigger><Output Number=")" + std::to_string(index) +
           R"(" Alarm=")" + (alarm ? "1" : "0") + R"(" Time=")" + std::to_string(time) +
           R"(" Milliseconds=")" + std::to_string(ms) +
           R"("/></Trigger></Device></Devices></Kalo>)";
}

// Simulated boards, an INI file giving board serials their sections, a shared action
// table and a document recorder.
class BoardTest : public SimBoardTest {
  protected:
    // Opens a board on the bus; with a section the board gets number section + 1.
    std::unique_ptr<CTriggerBoard> openBoard(boost::asio::io_context& io,
                                             const std::string& serial) {
        auto board = std::make_unique<CTriggerBoard>(io, actions_, documents_.sink());
        EXPECT_EQ(board->openDevice(serial), 0);
        return board;
    }
    // The set-up discovery does after a successful open.
    static void setUp(CTriggerBoard& board) {
        board.initDefaultNames();
        board.markWorking();
        board.initRaidLeds();
    }
    // Board 1: an extended board (4 outputs, relay first) in section 0, opened and set up
    // as discovery does; its model is model_.
    std::unique_ptr<CTriggerBoard> openBoardOne(boost::asio::io_context& io) {
        writeIni("[device0]\nserial=X0000001\n");
        model_ = plug("1-1", boardsim::BoardModel::extended());
        auto board = openBoard(io, "X0000001");
        setUp(*board);
        board->setRegistryNumber(1);
        return board;
    }

    std::shared_ptr<boardsim::BoardModel> model_;

    boost::asio::io_context io_;
    ActionTable actions_;
    DocumentLog documents_;
};

}  // namespace korvel::test
