/*
 * Picks a joining variant, sizes its sorted matrix and hands over to the launcher that runs it.
 * One memory budget drives the automatic choice, the column counts and the warnings, so these
 * agree with each other. Column counts are worked out for both the partial and the disk variant,
 * but just the chosen variant uses its own. Too little memory leads to warnings here, not to a
 * refusal.
 */
#include "app/TreeBuilder.hpp"

#include <algorithm>
#include <iostream>

#include "app/Messages.hpp"
#include "app/ResourceProbe.hpp"
#include "app/RunSettings.hpp"
#include "core/Failure.hpp"

namespace {
// Leading decimal integer after blanks and a sign, 0 without digits (the -k percentage).
long long leadingInteger(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r')))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    long long value = 0;
    // Capping at 1000000 on each step keeps a long row of digits from overflowing, and the capped
    // value is still refused as more than 100 percent. Reading stops at the first other character,
    // so "12x" gives 12.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = std::min(value * 10 + (text[at] - '0'), 1000000LL);
    return negative ? -value : value;
}
} // namespace

Variant chooseVariant(int32_t n, double budget) {
    if (settings.forceSorted) return Variant::Sorted;
    if (!settings.memEfficientPercent.empty()) return Variant::MemoryEfficient;
    if (settings.forceNaive) return Variant::Naive;
    if (!settings.cacheDirectory.empty()) return Variant::Disk;
    return automaticVariant(n, budget);
}

std::unique_ptr<JoinTree> buildTree(dataloader* loader, ProgressMeter& progress) {
    const int32_t n = settings.taxonCount;
    const double budget = probeMemoryBudget();
    const double matrixBytes = 4.0 * n * n;
    const double sortedBytes = 8.0 * n * n;
    const int32_t partialColumns = partialColumnsFor(n, budget);
    const int32_t diskColumns = diskColumnsFor(n, budget);
    const Variant variant = chooseVariant(n, budget);
    TreeOptions options;
    options.variant = variant;
    options.cacheDirectory = settings.cacheDirectory;
    options.join = joinOptions(settings);

    if (settings.verbose) {
        std::cerr << "Matrix size: " << n << std::endl;
        // Dividing by 0.8 undoes the reduction made in probeMemoryBudget, so the user sees the
        // whole amount: the figure given with -m comes back unchanged.
        std::cerr << budget / 1024 / 1024 / 0.8 << " MB of memory is available" << std::endl;
    }

    if (variant == Variant::Sorted) {
        verboseText("Using Quorvex \n");
        if (settings.verbose) {
            std::cerr << "Using " << matrixBytes / 1024 / 1024 << " MB for distance matrix" << std::endl;
            std::cerr << "Using " << sortedBytes / 1024 / 1024 << " MB for sortedMatrix" << std::endl;
            std::cerr << "Total memory consumption is " << (sortedBytes + matrixBytes) / 1024 / 1024 << " MB"
                      << std::endl;
        }
        // Both matrices must fit together, 12 bytes per pair: 10000 taxa need 1200000000 bytes.
        // The run goes on after the warning, as -r may have forced this variant.
        if (sortedBytes > budget - matrixBytes)
            writeLine("WARNING: There's not enough memory to use Quorvex. Consider using another algorithm.");
        return runMatrixJoiner(options, loader, progress);
    }

    if (variant == Variant::MemoryEfficient) {
        verboseText("Using Memory efficient Quorvex \n");
        int32_t columns = partialColumns;
        if (!settings.memEfficientPercent.empty()) {
            const long long percent = leadingInteger(settings.memEfficientPercent);
            if (percent < 0 || percent > 100) failLine("The memory use percentage must be >=0 and <=100 ");
            // The cast rounds down: -k 25 gives 250 columns for 1000 taxa but 2 for 10. A request
            // above what fits is warned about and still used.
            const int32_t requested = static_cast<int32_t>((percent / 100.0) * n);
            if (requested > partialColumns) {
                std::cerr
                    << "WARNING: Not enough memory for " << percent
                    << "% of the sorted matrix. Reduce the size of the sorted matrix or use QuorvexDisk."
                    << std::endl;
            }
            columns = requested;
        }
        if (fewerThanFivePercent(columns, n)) {
            writeLine("WARNING: the amount of available memory is too low for the memory efficient Quorvex "
                      "algorithm to run efficiently. Consider using QuorvexDisk.");
        }
        // A small percentage can round down to nothing, as -k 3 does with 30 taxa (0.9 becomes 0),
        // so one column is the least passed on.
        if (columns < 1) columns = 1;
        if (settings.verbose) std::cerr << "Sorted matrix has " << columns << " columns" << std::endl;
        options.sortedColumns = columns;
        return runMatrixJoiner(options, loader, progress);
    }

    if (variant == Variant::Naive) {
        verboseText("Using naive NJ \n");
        return runMatrixJoiner(options, loader, progress);
    }

    verboseText("Using QuorvexDisk algorithm\n");
    if (settings.verbose) std::cerr << "Sorted matrix has " << diskColumns << " columns" << std::endl;
    options.sortedColumns = diskColumns;
    return runDiskJoiner(options, loader, progress);
}
