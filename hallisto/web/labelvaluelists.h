#pragma once
// The value lists that label editors ask for with "list" query parameters: the words a label key
// accepts, each with the text to show for it. General lists need no label; the per-label lists
// depend on the label's device type and current codec. The caller holds the exchange lock.

#include <string>
#include <vector>

class CConfigurationData;
namespace web::json {
class value;
}

/** Adds one member per recognised general list name, in request order; unknown names add nothing. */
void WriteGeneralValueLists(web::json::value& object, const std::vector<std::string>& names);

/** The general lists and those of one label, in request order. */
void WriteLabelValueLists(const CConfigurationData& configuration, int labelId, web::json::value& object,
                          const std::vector<std::string>& names);
