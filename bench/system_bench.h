// The whole system: the real ashgrove, typed at through its console, with N
// clients sending M requests each back to back through the real handler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ReplyArrival {
    unsigned client = 0;
    double seconds = 0;  // after the first request was sent
    std::string serverThread;  // the id the reply names
};

struct SystemRun {
    double seconds = 0;           // first request sent to last reply received
    double packingSeconds = 0;    // max(M, ceil(N*M/4)): one second per request, four threads
    // The design's own schedule for the requests as they were sent: four
    // threads, the lowest signalled slot first (see pool_schedule.h).
    double scheduleSeconds = 0;
    std::vector<unsigned> firstTaken;  // the schedule's slots in the order first taken
    uint64_t residentIdle = 0;    // after s, before any client
    uint64_t residentConnected = 0;  // with the N clients connected, before any request
    uint64_t residentServed = 0;     // with them still connected, every reply received
    std::vector<ReplyArrival> replies;  // in order of arrival
    // Time between two replies of one connection served back to back
    // (the next request was taken as soon as the reply went): the handler's
    // second plus the server's own cost of one step.
    std::vector<double> stepSeconds;
};

SystemRun RunSystem(const std::string& ashgrovePath, unsigned clients, unsigned requests);
double SystemPackingSeconds(unsigned clients, unsigned requests);
