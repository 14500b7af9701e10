// Checks a thrown Failure whole: message, status and stream together.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/Failure.hpp"

/// Runs work; it must throw a Failure whose message the matcher accepts, with this status and
/// stream.
template <class Work>
void expectFailure(Work&& work, const testing::Matcher<const std::string&>& message, int status = 1,
                   FailureStream stream = FailureStream::StandardError) {
    try {
        work();
    } catch (const Failure& failure) {
        EXPECT_THAT(failure.message(), message);
        EXPECT_EQ(failure.status(), status);
        EXPECT_EQ(failure.stream(), stream);
        return;
    }
    ADD_FAILURE() << "no Failure was thrown";
}
