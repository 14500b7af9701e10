// Bootstrap support counted in one process: replicates built side by side on threads, or dealt
// in shares as the MPI ranks get them, give the counts of one replicate after another.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/Bootstrap.hpp"
#include "app/RunSettings.hpp"
#include "app/TreeBuilder.hpp"
#include "core/ProgressMeter.hpp"
#include "tests/support/AlignmentGenerators.hpp"
#include "tests/support/SettingsGuard.hpp"

TEST(SupportCountTest, ThreadsAndSharesSumToTheCountsOfOneReplicateAfterAnother) {
    SettingsGuard guard;
    settings.memorySize = 1024;
    settings.fastDistance = true;
    AlignmentRecipe recipe;
    recipe.count = 40;
    recipe.length = 120;
    recipe.treeLike = true;
    recipe.divergence = 0.3;
    const std::unique_ptr<dataloader> store = makeAlignmentStore(generateAlignment(recipe), DNA, true);
    settings.taxonCount = 40;
    ProgressMeter hidden(false);
    settings.coresUsed = 1;
    const std::unique_ptr<JoinTree> tree = buildTree(store.get(), hidden);

    const int32_t total = 12;
    const std::vector<int32_t> serial = countSupport(*tree, *store, 7, total, 0, 1, hidden);
    // Some clusters are found in some replicates only, so a wrong sample would show.
    EXPECT_TRUE(std::any_of(serial.begin(), serial.end(), [](int32_t c) { return c > 0 && c < total; }));
    settings.coresUsed = 4;
    EXPECT_EQ(countSupport(*tree, *store, 7, total, 0, 1, hidden), serial);
    EXPECT_NE(countSupport(*tree, *store, 8, total, 0, 1, hidden), serial);

    for (int32_t shares : {2, 5}) {
        std::vector<int32_t> summed(serial.size(), 0);
        for (int32_t share = 0; share < shares; ++share) {
            const std::vector<int32_t> part = countSupport(*tree, *store, 7, total, share, shares, hidden);
            for (size_t k = 0; k < part.size(); ++k)
                summed[k] += part[k];
        }
        EXPECT_EQ(summed, serial) << shares << " shares";
    }
}
