// The calls of one protocol function of a stand-in device, counted from 1, with chosen calls
// answering a chosen status and doing nothing else: the same failure injection as the
// firmware's own services, for the devices' protocols.
#ifndef QUORV_TESTS_FIRMWARE_STANDIN_CALL_FAULTS_H
#define QUORV_TESTS_FIRMWARE_STANDIN_CALL_FAULTS_H

#include <map>

#include "firmware/uefi/base.h"

namespace standin {

class call_faults {
public:
    // The nth call answers status.
    void fail(unsigned nth, efi_status status) { failures_[nth] = status; }
    // Counts a call; true when it is one to fail, with its answer in *status.
    bool next(efi_status* status)
    {
        auto it = failures_.find(++calls_);
        if (it == failures_.end())
            return false;
        *status = it->second;
        return true;
    }
    unsigned calls() const { return calls_; }

private:
    unsigned calls_ = 0;
    std::map<unsigned, efi_status> failures_;
};

}  // namespace standin

#endif
