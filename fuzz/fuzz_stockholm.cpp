// Fuzz target: the Stockholm reader in the text and the bit form with every type setting, checked
// against the plain reference reading, on the input as given and shifted across a block boundary.
#include <string>

#include "fuzz/FuzzSupport.hpp"
#include "fuzz/ReferenceAlignment.hpp"
#include "input/dataloaderStockholm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Written without a leading byte-order mark, which every reader drops; gzip files are the tests'.
    const std::string content = readerText(data, size);
    if (!readAsItIs(content)) return 0;
    checkForms<dataloaderStockholm>(
        writeInputFile(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
        readReferenceStockholm(content), true);
    const std::string shifted = shiftBehindComment(
        content, '#', pickPosition(data, size) % (content.size() + 1), dataloader::READ_BLOCK_SIZE);
    // Block boundaries do not depend on the form: one is enough for the shifted file.
    checkForms<dataloaderStockholm>(
        writeInputFile(reinterpret_cast<const uint8_t*>(shifted.data()), shifted.size(), "shifted"),
        readReferenceStockholm(shifted), false);
    return 0;
}
