#include "core/desktop/page_zoom.h"

#include <array>

namespace corvane {
namespace {

// The steps a browser offers: every press lands on a familiar size, and 200 % is one of them.
constexpr std::array<double, 13> kZoomSteps{0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                            1.25, 1.5,  1.75, 2.0, 2.5, 3.0};

}  // namespace

double next_zoom(double current, ZoomKey key) {
    if (key == ZoomKey::In) {
        for (const double step : kZoomSteps) {
            if (step > current + 0.001)
                return step;
        }
        return kZoomSteps.back();
    }
    if (key == ZoomKey::Out) {
        for (auto step = kZoomSteps.rbegin(); step != kZoomSteps.rend(); ++step) {
            if (*step < current - 0.001)
                return *step;
        }
        return kZoomSteps.front();
    }
    return key == ZoomKey::Reset ? 1.0 : current;
}

}  // namespace corvane
