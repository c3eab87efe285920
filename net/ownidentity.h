// This client's own identity, as far as the byte budgets use it so far: the
// download and upload limits the socket pool refills the budgets from, the
// current rates the transfer pools write, and the peak estimates the pool
// writes back. The identity record, the connection options with their
// ratio rule and their keys in "pref.xml" join it with the connection
// service.
//
// One process-wide instance. Limits and rates are plain doubles in bytes
// per millisecond (kilobytes per second counted in 1000 bytes), written and
// read on the task thread.
#pragma once

class OwnIdentity {
public:
    static OwnIdentity& instance();

    // 0 means unlimited.
    double maxDown() const { return maxDown_; }
    void setMaxDown(double limit) { maxDown_ = limit; }
    double maxUp() const { return maxUp_; }
    void setMaxUp(double limit) { maxUp_ = limit; }

    double currentDownRate = 0;
    double currentUpRate = 0;
    double peakDownRate = 0;
    double peakUpRate = 0;

private:
    double maxDown_ = 0;
    double maxUp_ = 0;
};
