#pragma once
// The HTTP client's watch over one running transfer (private to http_client.cpp): the client's cancel flag and
// its minimum rate over a sliding window, checked from libcurl's progress callback.
#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <utility>

#include "util/http_client.hpp"

namespace velnor::http::detail {

// Watches one transfer as it runs: the client's cancel flag and its minimum rate over a sliding window.
struct Watch {
    using Clock = std::chrono::steady_clock;
    const ClientOptions* options = nullptr;
    Clock::time_point start = Clock::now();
    std::deque<std::pair<Clock::time_point, curl_off_t>> samples;  // (time, body bytes received by then)
    bool too_slow = false;
    bool cancelled = false;

    // libcurl calls this at least once a second, also while nothing arrives; non-zero ends the transfer.
    static int on_progress(void* self, curl_off_t received, curl_off_t, curl_off_t, curl_off_t) {
        auto* w = static_cast<Watch*>(self);
        if (w->options->cancel && w->options->cancel->load()) {
            w->cancelled = true;
            return 1;
        }
        if (!w->options->min_rate) return 0;
        const auto& rate = *w->options->min_rate;
        auto now = Clock::now();
        if (w->samples.empty()) w->samples.emplace_back(w->start, 0);
        if (now - w->samples.back().first >= rate.window / 16) w->samples.emplace_back(now, received);
        // The window ending now starts at the latest sample taken at least one window ago.
        auto from = now - rate.window;
        if (w->samples.front().first > from) return 0;  // younger than one window
        while (w->samples.size() > 1 && w->samples[1].first <= from) w->samples.pop_front();
        if (static_cast<std::uint64_t>(received - w->samples.front().second) < rate.bytes) {
            w->too_slow = true;
            return 1;
        }
        return 0;
    }
};

}  // namespace velnor::http::detail
