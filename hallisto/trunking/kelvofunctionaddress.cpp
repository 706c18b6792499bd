/*
 * Translates both ways between the function types of the trunk master's messages and the label
 * categories of the directory, with a short mapping for the local matrix and a wider one for
 * remote matrices. FunctionLabelId goes from a function to its label, GetRemoteFunction from a
 * remote label back to its function. A value without a counterpart becomes a sentinel, which both
 * check.
 */
#include "hallisto/trunking/kelvofunctionaddress.h"

#include "common/labellist.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"

namespace {

constexpr int kIfbWithAutoTableCategory = 8;

int LocalCategory(int functionType)
{
    switch (functionType) {
    case ALPHA_PORT:
        return 0;
    case ALPHA_PARTY_LINE:
        return 1;
    case ALPHA_SPECIAL_LIST:
        return 2;
    default:
        return kNoCategory;
    }
}

int RemoteCategory(int functionType)
{
    // Types below kAlphaFunctionTypes are their own category; the one type accepted outside that
    // run is folded to 8, which RemoteFunctionType undoes.
    if (functionType >= 0 && functionType < kAlphaFunctionTypes)
        return functionType;
    return functionType == ALPHA_IFB_WITH_AUTO_TABLE ? kIfbWithAutoTableCategory : kNoCategory;
}

} // namespace

uint8_t LocalFunctionType(int category)
{
    switch (category) {
    case 0:
        return ALPHA_PORT;
    case 1:
        return ALPHA_PARTY_LINE;
    case 2:
        return ALPHA_SPECIAL_LIST;
    default:
        return kNoFunctionType;
    }
}

uint8_t RemoteFunctionType(int category)
{
    if (category >= 0 && category < kAlphaFunctionTypes)
        return uint8_t(category);
    return category == kIfbWithAutoTableCategory ? uint8_t(ALPHA_IFB_WITH_AUTO_TABLE) : kNoFunctionType;
}

int FunctionLabelId(const CLabelList& labels, int functionType, int matrixIndex, int functionIndex)
{
    const bool local = matrixIndex == kLocalFunctionMatrix;
    const int category = local ? LocalCategory(functionType) : RemoteCategory(functionType);
    if (category == kNoCategory || functionIndex < 0)
        return -1;
    return local ? labels.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, category, functionIndex)
                 : labels.LabelIdFromAddress(SYSTEM_TYPE_KELVO, matrixIndex, category, functionIndex);
}

bool GetRemoteFunction(const CLabelList& labels, int labelId, RemoteFunction& function)
{
    const LabelInfo* label = labels.GetLabelInfo(labelId);
    if (label == nullptr || label->systemType != SYSTEM_TYPE_KELVO || label->labelIndex < 0)
        return false;
    // The fields are filled before the category is known to map, so after a false return the
    // contents of function must not be used.
    function.matrixIndex = label->systemIndex;
    function.functionType = RemoteFunctionType(label->labelCategory);
    function.functionIndex = uint16_t(label->labelIndex);
    return function.functionType != kNoFunctionType;
}
