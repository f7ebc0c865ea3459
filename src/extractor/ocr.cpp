#include "extractor/ocr.hpp"
#include "util/cores.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <dlfcn.h>

#include <climits>
#include <thread>

#include "extractor/diagnostic.hpp"
#include "util/resources.hpp"

namespace velnor::extractor::ocr {
namespace {

constexpr const char* MODEL_RESOURCE = "ocr/eng.traineddata";
constexpr int SOURCE_DPI = 300;

// Tesseract and Leptonica print their own messages unless told not to; ours are the only lines.
void silence_libraries() {
    static std::once_flag once;
    std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

// Tesseract parallelises inside one recognition with OpenMP teams of a fixed size whose spinning workers
// collapse when other work competes for the cores (a page then takes minutes instead of a second).
// Recognitions here run side by side instead, so each recognising thread turns its own parallel regions
// into single-thread ones (max active levels 0). The OpenMP runtime comes with Tesseract: looked up, not linked.
void serial_openmp_in_this_thread() {
    using SetLevels = void (*)(int);
    static const auto set_levels = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (set_levels != nullptr) set_levels(0);
}

std::size_t core_count() {
    return util::usable_cores();
}

}  // namespace

Outcome<std::unique_ptr<tesseract::TessBaseAPI>> new_tesseract(ModelBytes model) {
    silence_libraries();
    if (model.empty()) return std::unexpected("the model is empty");
    if (model.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("the model is too large");
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Tesseract's own messages go to its debug file: none, from before the model is read.
    api->SetVariable("debug_file", "/dev/null");
    int rc = api->Init(reinterpret_cast<const char*>(model.data()), static_cast<int>(model.size()), "eng",
                       tesseract::OEM_LSTM_ONLY, nullptr, 0, nullptr, nullptr, false, nullptr);
    if (rc != 0) return std::unexpected("Tesseract could not load the English LSTM model");
    return api;
}

OcrEngine::OcrEngine(ModelBytes model, std::unique_ptr<tesseract::TessBaseAPI> first, std::size_t limit)
    : model_(model), limit_(limit == 0 ? 1 : limit) {
    idle_.push_back(std::move(first));
    created_ = 1;
}

OcrEngine::~OcrEngine() = default;

std::size_t OcrEngine::instances() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
}

std::unique_ptr<tesseract::TessBaseAPI> OcrEngine::acquire() const {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!idle_.empty()) {
            auto api = std::move(idle_.back());
            idle_.pop_back();
            return api;
        }
        if (created_ < limit_) {
            ++created_;
            lock.unlock();
            auto made = new_tesseract(model_);
            if (made) return std::move(made.value());
            // The first object was made from the same bytes, so this is a passing shortage: wait for a free one.
            lock.lock();
            --created_;
        }
        available_.wait(lock, [&] { return !idle_.empty() || created_ < limit_; });
    }
}

void OcrEngine::release(std::unique_ptr<tesseract::TessBaseAPI> api) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(api));
    }
    available_.notify_one();
}

Outcome<std::string> OcrEngine::recognize(std::span<const unsigned char> grey, int width, int height) const {
    if (width <= 0 || height <= 0 ||
        grey.size() < static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height)) {
        return std::unexpected("Failed to create OCR image source: the pixels do not fill a " + std::to_string(width) +
                       " x " + std::to_string(height) + " image");
    }

    auto api = acquire();
    struct Return {
        const OcrEngine* engine;
        std::unique_ptr<tesseract::TessBaseAPI>& api;
        ~Return() {
            api->Clear();
            engine->release(std::move(api));
        }
    } give_back{this, api};

    serial_openmp_in_this_thread();
    // One byte per pixel: Tesseract keeps an 8-bit copy instead of widening the image to 32 bits.
    api->SetImage(grey.data(), width, height, 1, width);
    api->SetSourceResolution(SOURCE_DPI);
    if (api->Recognize(nullptr) != 0) return std::unexpected("OCR recognition failed: Tesseract could not read the image");

    std::string text;
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
        bool first = true;
        do {
            std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!line) continue;
            std::string s(line.get());
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            if (!first) text += '\n';
            text += s;
            first = false;
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    return text;
}

EngineHolder::EngineHolder(ModelSource source, std::size_t limit) : source_(std::move(source)), limit_(limit) {}

Outcome<const OcrEngine*> EngineHolder::get() {
    std::call_once(once_, [this] {
        ++creations_;
        write_diagnostic("Initializing OCR engine (first use)...");
        // Tesseract finds the text lines itself (page layout analysis is built in): the one model read
        // from the resources is the recognition model.
        auto model = source_();
        if (!model) {
            error_ = "Failed to load OCR recognition model: " + model.error();
            return;
        }
        auto first = new_tesseract(*model);
        if (!first) {
            error_ = "Failed to create OCR engine: " + first.error();
            return;
        }
        engine_ = std::make_unique<OcrEngine>(*model, std::move(first.value()), limit_);
        write_diagnostic("OCR engine initialized successfully");
    });
    if (!engine_) return std::unexpected(error_);
    return static_cast<const OcrEngine*>(engine_.get());
}

Outcome<ModelBytes> embedded_model() {
    auto bytes = resources::find(MODEL_RESOURCE);
    if (!bytes) return std::unexpected(std::string("resource ") + MODEL_RESOURCE + " is missing");
    return ModelBytes(bytes->data(), bytes->size());
}

Outcome<const OcrEngine*> get_ocr_engine() {
    static EngineHolder holder(embedded_model, core_count());
    return holder.get();
}

}  // namespace velnor::extractor::ocr
