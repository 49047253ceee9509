#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The unit's end of the line: a pseudo-terminal whose slave the program opens by path. A
// thread of its own sits in a blocking read on the master and stamps every read with
// CLOCK_MONOTONIC the moment it returns, so a gap is what the unit would see. Nothing polls.
class FarEnd
{
public:
    struct Arrival
    {
        unsigned char value;
        std::int64_t nanoseconds; // CLOCK_MONOTONIC
    };

    FarEnd();
    ~FarEnd();
    FarEnd(const FarEnd &) = delete;
    FarEnd &operator=(const FarEnd &) = delete;

    bool isValid() const { return m_master >= 0; }
    const std::string &slavePath() const { return m_slavePath; }
    int slaveKeepAliveFd() const { return m_slaveKeepAlive; }

    std::vector<Arrival> arrivals() const;
    std::size_t count() const;
    void clear();

    // The unit answers: bytes for the program's receive path.
    bool send(const char *bytes, std::size_t size);

    // CPU the reader thread has used so far, to be taken off the process's own figure.
    double readerCpuSeconds() const { return m_readerCpu.load(); }

    static std::int64_t now();

private:
    void readLoop();

    int m_master = -1;
    int m_slaveKeepAlive = -1;
    std::string m_slavePath;
    mutable std::mutex m_mutex;
    std::vector<Arrival> m_arrivals;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_exited{false};
    std::atomic<double> m_readerCpu{0};
    std::thread m_reader;
};
