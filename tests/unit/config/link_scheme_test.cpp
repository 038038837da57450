/*
 * Checks how the scheme of a link decides what happens to it: shown, handed over or dropped. A
 * table of schemes runs through one parameterized test, and two plain tests add the local content
 * scheme and a scheme with a NUL inside. Letter case must not change the answer, and text that is
 * not a well-formed scheme is dropped.
 */
#include "config/app_config.hpp"
#include "config/link_scheme.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::config {
namespace {

struct SchemeCase {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores; that is why it differs from schemes such as "view-source".
    const char* name;
    const char* scheme;
    LinkTreatment treatment;
};

class LinkSchemes : public testing::TestWithParam<SchemeCase> {};

TEST_P(LinkSchemes, are_shown_dropped_or_handed_over) {
    EXPECT_EQ(treat_link_scheme(GetParam().scheme), GetParam().treatment);
}

// The prefix puts these tests in the suite "Cases/LinkSchemes", apart from the plain tests below
// that use the bare name LinkSchemes.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkSchemes,
    testing::Values(SchemeCase{"https", "https", LinkTreatment::Shown},
                    SchemeCase{"http_upper_case", "HTTP", LinkTreatment::Shown},
                    SchemeCase{"about", "about", LinkTreatment::Shown},
                    SchemeCase{"data", "data", LinkTreatment::Shown},
                    SchemeCase{"blob", "blob", LinkTreatment::Shown},
                    SchemeCase{"pdf_viewer", "webkit-pdfjs-viewer", LinkTreatment::Shown},
                    SchemeCase{"mailto", "mailto", LinkTreatment::HandedOver},
                    SchemeCase{"tel", "tel", LinkTreatment::HandedOver},
                    SchemeCase{"mixed_case_mailto", "MailTo", LinkTreatment::HandedOver},
                    SchemeCase{"custom", "classtool", LinkTreatment::HandedOver},
                    SchemeCase{"custom_with_marks", "ms-teams+x.1", LinkTreatment::HandedOver},
                    SchemeCase{"file", "file", LinkTreatment::Dropped},
                    SchemeCase{"file_upper_case", "FILE", LinkTreatment::Dropped},
                    SchemeCase{"javascript", "javascript", LinkTreatment::Dropped},
                    SchemeCase{"javascript_mixed_case", "JavaScript", LinkTreatment::Dropped},
                    SchemeCase{"vbscript", "vbscript", LinkTreatment::Dropped},
                    SchemeCase{"view_source", "view-source", LinkTreatment::Dropped},
                    SchemeCase{"network_share", "smb", LinkTreatment::Dropped},
                    SchemeCase{"empty", "", LinkTreatment::Dropped},
                    SchemeCase{"leading_digit", "1mailto", LinkTreatment::Dropped},
                    SchemeCase{"space", "mail to", LinkTreatment::Dropped}),
    [](const testing::TestParamInfo<SchemeCase>& param) { return std::string(param.param.name); });

TEST(LinkSchemes, the_local_content_scheme_is_shown) {
    EXPECT_EQ(treat_link_scheme(kLocalScheme), LinkTreatment::Shown);
}

TEST(LinkSchemes, a_nul_inside_the_scheme_is_no_scheme) {
    // The explicit length of 8 takes in the NUL and the "x" after it. Without it the view would
    // end at the NUL and read "mailto", which is handed over.
    EXPECT_EQ(treat_link_scheme(std::string_view("mailto\0x", 8)), LinkTreatment::Dropped);
}

} // namespace
} // namespace velmora::config
