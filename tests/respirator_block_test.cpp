/*
 * Table-driven test of reconstruct_respirator_fields: each case gives an input text and the
 * expected output, and "=" means the input must come back unchanged. The cases cover several
 * behaviours: a column of respirator labels followed by a column of values is rejoined into "LABEL
 * value" lines, labels match in any letter case and with blanks, only a bounded window below the
 * labels is searched, a fallback searches after exercise lines, and carriage returns are dropped
 * only when the text is rebuilt.
 */
#include "extractor/respirator_block.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velnor::extractor::reconstruct_respirator_fields;

namespace {

// These are the five labels in the order the rebuilt lines list them; cases append their value
// lines after this block.
const std::string kLabels = "RESPIRATOR\nMANUFACTURER\nMODEL\nRESPIRATOR STYLE\nRESPIRATOR SIZE\n";

TEST(RespiratorBlock, ReconstructRespiratorFields) {
    struct Case {
        std::string name, in, out;  // out "=" : unchanged
    };
    // In "value column after the labels" the unrelated lines "top" and "bottom" keep their places
    // around the rebuilt block, and the output loses the input's final newline.
    const std::vector<Case> cases = {
        {"no label line", "RESPIRATOR 3M Aura\nMANUFACTURER\n3M Aura 9332+\n", "="},
        {"empty", "", "="},
        {"value column after the labels", "top\n" + kLabels + "3M Aura 9332+\n3N\nAura 9332+\nDisposable FFP3\nM\nbottom\n",
         "top\nRESPIRATOR 3M Aura 9332+\nMANUFACTURER 3M\nMODEL Aura 9332+\nRESPIRATOR STYLE Disposable FFP3\n"
         "RESPIRATOR SIZE M\nbottom"},
        {"labels in any case, with blanks", "  respirator \nManufacturer\n  model\nRespirator Style\nrespirator size\n"
                                            "3M Aura\n3N\n",
         "RESPIRATOR 3M Aura\nMANUFACTURER 3M\n  model\nRespirator Style\nrespirator size"},
        {"values fewer than five lines below the label are not searched from their start",
         "RESPIRATOR\n3M Aura 9332+\nx\ny\nz\nw\n", "="},
        {"a size before the manufacturer's value is taken as the manufacturer",
         kLabels + "3M Aura\nM\n3M\n", "RESPIRATOR 3M Aura\nMANUFACTURER M\nMODEL\nRESPIRATOR STYLE\nRESPIRATOR SIZE\n3M"},
        {"model needs a letter and a digit; style words make a style",
         kLabels + "3M Aura\n9332\n93320\nFFP2 Valve\nHalf Mask 6000\nAB12\nL\n",
         "RESPIRATOR 3M Aura\nMANUFACTURER 9332\nMODEL AB12\nRESPIRATOR STYLE FFP2 Valve\nRESPIRATOR SIZE L\n93320\n"
         "Half Mask 6000"},
        {"window of nine lines", kLabels + "3M Aura\nPROTOCOL x\n1\n2\n3\n4\n5\n6\n7\n8\nAB12\n",
         "RESPIRATOR 3M Aura\nMANUFACTURER 1\nMODEL\nRESPIRATOR STYLE\nRESPIRATOR SIZE\nPROTOCOL x\n2\n3\n4\n5\n6\n7\n8\nAB12"},
        {"first search skips exercise lines and headings",
         kLabels + "NORMAL BREATHING 3M\nFIT FACTOR Half\n\nMoldex 7000\n", "RESPIRATOR Moldex 7000\nMANUFACTURER\nMODEL\n"
         "RESPIRATOR STYLE\nRESPIRATOR SIZE\nNORMAL BREATHING 3M\nFIT FACTOR Half\n"},
        {"fallback: first line after an exercise line with a digit",
         kLabels + "x\nNORMAL BREATHING\nBENDING OVER 60 120 Yes\nab1\nFIT FACTOR 12\nNT-7502 XYZ\n3N\n",
         "RESPIRATOR NT-7502 XYZ\nMANUFACTURER 3M\nMODEL\nRESPIRATOR STYLE\nRESPIRATOR SIZE\nx\nNORMAL BREATHING\n"
         "BENDING OVER 60 120 Yes\nab1\nFIT FACTOR 12"},
        {"fallback without an exercise line finds nothing", kLabels + "x\nNT-7502 XYZ\n", "="},
        {"only the respirator label", "RESPIRATOR\na\nb\nc\nd\n3M Aura\n9332\n", "RESPIRATOR 3M Aura\na\nb\nc\nd\n9332"},
        {"carriage returns go when rebuilt", "RESPIRATOR\r\n1\r\n2\r\n3\r\n4\r\nX 3M\r\n", "RESPIRATOR X 3M\n1\n2\n3\n4"},
        {"carriage returns stay when unchanged", "RESPIRATOR\r\n1\r\n", "="},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags any failure with the case name, so a failing row in the table can be
        // told apart; the "=" marker expands to the case's own input.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reconstruct_respirator_fields(c.in), c.out == "=" ? c.in : c.out);
    }
}

}  // namespace
