#pragma once
// Functions of the matrices as the trunk master names them (function type, matrix index, function
// index) and the labels that stand for them: the local matrix's clients, party lines and fixed
// groups, and the remote matrices' labels of system type 1.

#include <cstdint>

class CLabelList;

/** The local matrix in FunctionLabelId. */
constexpr int kLocalFunctionMatrix = 0xFF;
constexpr uint8_t kNoFunctionType = 0xFF;

/** Function type of a label category of this server: 0, 1, 2 → 0, 1, 3; 0xFF for none. */
uint8_t LocalFunctionType(int category);
/** Function type of a remote label's category: 0-7 themselves, 8 → 130; 0xFF for none. */
uint8_t RemoteFunctionType(int category);

/** The label of a function (matrix 0xFF: this server's); -1 when there is none. */
int FunctionLabelId(const CLabelList& labels, int functionType, int matrixIndex, int functionIndex);

/** A label of a trunked matrix as the trunk messages address it (0-based). */
struct RemoteFunction {
    uint8_t matrixIndex = 0;
    uint8_t functionType = kNoFunctionType;
    uint16_t functionIndex = 0;
};
/** False for a label that is not of system type 1 or whose category has no function type. */
bool GetRemoteFunction(const CLabelList& labels, int labelId, RemoteFunction& function);
