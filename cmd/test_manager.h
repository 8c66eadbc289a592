// A stand-in frame manager for the command tests and the fuzz target: serves "/dev/zq4m" on a
// thread of its own and answers every request of the monitor (worker 1) at once, as the real
// manager does at the next image start: the interrupt table for request 11, the frame release
// (32) for the others. Every request is kept, in order, for the test to read. One per process
// (the work-protocol client keeps its connection for the life of the process).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/work.h"
#include "plat/neutrino.h"

struct cmd_test_request {
    int wid;
    int request;
    int argument;
};

struct cmd_test_manager {
    dispatch_t* dpp = nullptr;
    dispatch_context_t* ctp = nullptr;
    std::thread loop;
    std::mutex mu;
    std::vector<cmd_test_request> requests;
    std::int32_t irq[16][3] = {};   // the interrupt table it answers with
    std::atomic<int> reply_status{ZQ4M_RELEASE_FRAME};

    static int on_message(message_context_t* ctp, int, unsigned, void* handle)
    {
        auto* m = static_cast<cmd_test_manager*>(handle);
        if (ctp->rcvid == 0)
            return 0;
        zq4m_work_msg w;
        std::memcpy(&w, ctp->msg, sizeof w);
        std::lock_guard lk(m->mu);
        m->requests.push_back({w.wid, w.request, w.argument});
        if (w.request == ZQ4M_REQ_IRQTAB)
            MsgReply(ctp->rcvid, 0, m->irq, sizeof m->irq);
        else {
            zq4m_work_msg r{};
            r.type = ZQ4M_WORK_TYPE;
            r.wid = w.wid;
            r.request = w.request;
            r.argument = m->reply_status;
            MsgReply(ctp->rcvid, m->reply_status, &r, sizeof r);
        }
        return 0;
    }

    // 0 when serving.
    int start()
    {
        dpp = dispatch_create();
        if (!dpp)
            return -1;
        resmgr_attr_t rattr{0, 1, 2048};
        resmgr_connect_funcs_t cf;
        resmgr_io_funcs_t iof;
        static iofunc_attr_t attr;
        iofunc_func_init(RESMGR_CONNECT_NFUNCS, &cf, RESMGR_IO_NFUNCS, &iof);
        iofunc_attr_init(&attr, S_IFNAM | 0666, nullptr, nullptr);
        if (resmgr_attach(dpp, &rattr, "/dev/zq4m", FTYPE_ANY, 0, &cf, &iof, &attr) <= 0)
            return -1;
        message_attr_t mattr{0, 1, 4096};
        if (message_attach(dpp, &mattr, ZQ4M_WORK_TYPE, ZQ4M_WORK_TYPE, on_message, this) <= 0)
            return -1;
        ctp = dispatch_context_alloc(dpp);
        if (!ctp)
            return -1;
        loop = std::thread([this] {
            for (;;) {
                dispatch_context_t* c = dispatch_block(ctp);
                if (!c)
                    break;
                dispatch_handler(c);
            }
        });
        loop.detach();
        return 0;
    }

    std::vector<cmd_test_request> take()
    {
        std::lock_guard lk(mu);
        std::vector<cmd_test_request> r;
        r.swap(requests);
        return r;
    }
};
