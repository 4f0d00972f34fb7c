#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base/Published.hpp"

using namespace sayloom::platform;

namespace {

// An owner with two properties whose hooks record every step, as the settings
// store's observers do; `limit` clamps like its numeric settings.
struct Owner {
    Signal<> willChange;
    Published<int> number{willChange, 1};
    Published<std::string> text{willChange, "a"};
    std::vector<std::string> steps;
    Signal<>::Connection willChangeConnection = willChange.connect([this] { steps.push_back("will"); });
    Signal<const int&>::Connection numberConnection = number.publisher().connect([this](const int& value) {
        steps.push_back("publish " + std::to_string(value) + " while " + std::to_string(number.get()));
    });

    Owner() {
        number.setHook([this](const int& previous) {
            steps.push_back("hook " + std::to_string(previous) + "->" + std::to_string(number.get()));
            if (number.get() > 10) {
                number = 10;
                return;
            }
            if (number.get() == 5) text = "five";
        });
        text.setHook([this](const std::string& previous) { steps.push_back("text " + previous + "->" + text.get()); });
    }
};

TEST(Published, AnAssignmentAnnouncesPublishesStoresThenCallsTheHookWithThePreviousValue) {
    Owner owner;
    owner.number = 3;
    EXPECT_EQ(owner.number.get(), 3);
    EXPECT_EQ(owner.steps, (std::vector<std::string>{"will", "publish 3 while 1", "hook 1->3"}));
}

TEST(Published, NestedAssignmentsCompleteInOrderInsideTheOuterHook) {
    struct Row {
        int assigned;
        std::vector<std::string> steps;
        int finalNumber;
        std::string finalText;
    };
    const std::vector<Row> rows = {
        // The hook clamps: the second run sees the out-of-range value as previous.
        {42, {"will", "publish 42 while 1", "hook 1->42", "will", "publish 10 while 42", "hook 42->10"}, 10, "a"},
        // The hook assigns another property, whose own hook runs inside.
        {5, {"will", "publish 5 while 1", "hook 1->5", "will", "text a->five"}, 5, "five"},
        // An equal value is still an assignment.
        {1, {"will", "publish 1 while 1", "hook 1->1"}, 1, "a"},
    };
    for (const auto& row : rows) {
        Owner owner;
        owner.number = row.assigned;
        EXPECT_EQ(owner.steps, row.steps) << row.assigned;
        EXPECT_EQ(owner.number.get(), row.finalNumber);
        EXPECT_EQ(owner.text.get(), row.finalText);
    }
}

TEST(Published, LoadingAValueRunsNothingAndASinkStartsWithTheCurrentValue) {
    Owner owner;
    owner.number.setInitialValue(7);
    EXPECT_TRUE(owner.steps.empty());

    std::vector<int> seen;
    auto connection = owner.number.sink([&](const int& value) { seen.push_back(value); });
    owner.number = 8;
    connection.disconnect();
    owner.number = 9;
    EXPECT_EQ(seen, (std::vector<int>{7, 8}));
}

}  // namespace
