#pragma once
// The OCR engine: Tesseract's LSTM recogniser with the English model embedded in the program.
// One engine per process, created on first use; a failed creation stays failed. The model bytes are read
// in place from the executable; each recognising thread borrows its own Tesseract object from a pool
// bounded by the number of cores, so recognitions run concurrently.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/outcome.hpp"

namespace tesseract {
class TessBaseAPI;
}

namespace velnor::extractor::ocr {

using ModelBytes = std::span<const unsigned char>;

class OcrEngine {
public:
    // `first` is an already initialised Tesseract object; `limit` bounds how many exist at once.
    OcrEngine(ModelBytes model, std::unique_ptr<tesseract::TessBaseAPI> first, std::size_t limit);
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;

    // Recognises an 8-bit grey image of `width` x `height` pixels (rows of `width` bytes): one line of text
    // per detected text line, joined by "\n". Failures carry the OCR stage's own texts
    // ("Failed to create OCR image source: {}", "Failed to prepare OCR input: {}", "OCR recognition failed: {}").
    Outcome<std::string> recognize(std::span<const unsigned char> grey, int width, int height) const;

    // How many Tesseract objects exist now (for tests of the pool bound).
    std::size_t instances() const;

private:
    std::unique_ptr<tesseract::TessBaseAPI> acquire() const;
    void release(std::unique_ptr<tesseract::TessBaseAPI> api) const;

    ModelBytes model_;
    std::size_t limit_;
    mutable std::mutex mutex_;
    mutable std::condition_variable available_;
    mutable std::vector<std::unique_ptr<tesseract::TessBaseAPI>> idle_;
    mutable std::size_t created_ = 0;
};

// A Tesseract object initialised from the model bytes, or the reason it could not be.
Outcome<std::unique_ptr<tesseract::TessBaseAPI>> new_tesseract(ModelBytes model);

// The once-only cell holding the engine or the text of its failed creation.
class EngineHolder {
public:
    using ModelSource = std::function<Outcome<ModelBytes>()>;
    explicit EngineHolder(ModelSource source, std::size_t limit);

    // Creates the engine on the first call (later callers wait for it); every call answers the same.
    Outcome<const OcrEngine*> get();
    // How many times creation ran (at most once).
    int creations() const { return creations_; }

private:
    ModelSource source_;
    std::size_t limit_;
    std::once_flag once_;
    std::unique_ptr<OcrEngine> engine_;
    std::string error_;
    int creations_ = 0;
};

// The model of the program's resources ("ocr/eng.traineddata").
Outcome<ModelBytes> embedded_model();

// The process-wide engine, created from the embedded model on first use.
Outcome<const OcrEngine*> get_ocr_engine();

}  // namespace velnor::extractor::ocr
