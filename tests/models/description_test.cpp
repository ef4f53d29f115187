// Instrument descriptions: the settings a description gives reach the model, and one that
// cannot be parsed gives no model and a message.
#include "model_fixture.hpp"
#include "usb_ids.h"

namespace ivxsim::test {
namespace {

// Hex and decimal are both accepted for ids: vid is given as 0x3e73 and pid as plain 22274. The hw
// and fw words are checked through the replies to request 0x00, at index 0 and 1, so the test
// covers what a host would read.
TEST(Description, AppliesEveryWordToTheModel)
{
    auto m = build("wren serial=ABC-1 hw=G fw=023314a* vid=0x3e73 pid=22274 load_a=1000@2.5");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->serial(), "ABC-1");
    EXPECT_EQ(m->vendor_id(), WREN_ALT_VENDOR_ID);
    EXPECT_EQ(m->product_id(), WREN_ALT_PRODUCT_ID);
    EXPECT_EQ(ask(*m, 0x00, 0, 0, 32).bytes, text_bytes("G"));
    EXPECT_EQ(ask(*m, 0x00, 0, 1, 32).bytes, text_bytes("023314a*"));
    // Forty characters is the longest serial taken; the 41-character one in the next test is
    // refused.
    EXPECT_TRUE(build("wren serial=" + std::string(40, 'S')));
}

TEST(Description, RefusesWhatCannotBeParsed)
{
    for (const char* description : {"",
                                    "   ",
                                    "sparrow",
                                    "WREN",
                                    "wren fw",
                                    "wren =2.06",
                                    "wren colour=red",
                                    "wren vid=0x10000",
                                    "wren vid=-1",
                                    "wren pid=12ab",
                                    "wren vid=0x0x10",
                                    "wren vid=+5",
                                    "wren load_a=0",
                                    "wren load_b=abc",
                                    "wren noise=-1",
                                    "wren serial=",
                                    "wren serial=01234567890123456789012345678901234567890",
                                    "wren min_per=50",
                                    "wren drop=1",
                                    "heron descriptor=2",
                                    "heron cal=0g",
                                    "heron cal=abc",
                                    "heron cal=0x01",
                                    "heron offsets=1,2,3",
                                    "heron offsets=1,2,3,4,5",
                                    "heron offsets=128,0,0,0",
                                    "heron offsets=1,,2,3",
                                    "heron gain_a=0",
                                    "heron magic=0x100000000",
                                    "heron min_per=256",
                                    "heron flags=256",
                                    "heron drop_every=-1"}) {
        std::string error;
        EXPECT_FALSE(make_model(description, &error)) << description;
        EXPECT_FALSE(error.empty()) << description;
    }
}

} // namespace
} // namespace ivxsim::test
