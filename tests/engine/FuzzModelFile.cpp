// libFuzzer target: any byte string given to the model reader is either
// accepted as a consistent model or rejected with ambrel::Error.
#include "ambrel/Error.h"
#include "src/Model.h"
#include "src/ModelFile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        auto file = ambrel::ModelFile::parse(data, size, "fuzz");
        // Building the model reads every tensor it keeps a copy of.
        ambrel::Model model(file);
        (void)model.tokenizer().display(model.tokenizer().special().beg + 1);
    } catch (const ambrel::Error&) {
    }
    return 0;
}
