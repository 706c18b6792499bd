/*
 * Finds the operator's user name by binding to the directory with the existing logon and asking
 * the server which identity it sees. QueryLoginName runs the steps in order and releases the
 * handle on each path after it was created; UserPartOfIdentity then reduces the answer to a bare
 * name.
 */
#include "pemberly/shell/domainidentity.h"

#include "common/debuglog.h"
#include "platform/text.h"

#include <ldap.h>

namespace {

// The library calls this when SASL wants input; it supplies nothing, so the operator is never
// prompted.
int NoInteraction(LDAP*, unsigned, void*, void*)
{
    return LDAP_SUCCESS;
}

} // namespace

// The cuts run in order: prefix, domain, realm, blank. "u:CORP\NAME@REALM" becomes
// "CORP\NAME@REALM", then "NAME@REALM", then "NAME"; "dn:uid=NAME,ou=staff" gives "NAME" from its
// first component.
std::string UserPartOfIdentity(const std::string& identity)
{
    std::string text = identity;
    if (text.rfind("u:", 0) == 0)
        text = text.substr(2);
    else if (text.rfind("dn:", 0) == 0) {
        text = text.substr(3);
        const size_t equals = text.find('=');
        text = equals == std::string::npos ? text : text.substr(equals + 1);
        text = text.substr(0, text.find(','));
    }
    if (const size_t backslash = text.find('\\'); backslash != std::string::npos)
        text = text.substr(backslash + 1);
    text = text.substr(0, text.find('@'));
    text = text.substr(0, text.find_first_of(" \t\r\n"));
    TruncateUtf8(text, 20);
    return text;
}

bool CLdapDomainIdentity::QueryLoginName(std::string& name)
{
    LDAP* ldap = nullptr;
    int result = ldap_initialize(&ldap, nullptr);
    if (result != LDAP_SUCCESS) {
        DebugPrint("ldap_init failed with 0x%x", result);
        return false;
    }
    // SASL binds exist only in protocol version 3, so this must come before the bind.
    const int version = LDAP_VERSION3;
    result = ldap_set_option(ldap, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (result != LDAP_OPT_SUCCESS) {
        DebugPrint("SetOption Error:%0X", result);
        ldap_unbind_ext_s(ldap, nullptr, nullptr);
        return false;
    }
    result = ldap_sasl_interactive_bind_s(ldap, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET, NoInteraction, nullptr);
    if (result != LDAP_SUCCESS) {
        DebugPrint("ldap_bind_s failed with 0x%x", result);
        ldap_unbind_ext_s(ldap, nullptr, nullptr);
        return false;
    }
    berval* identity = nullptr;
    result = ldap_whoami_s(ldap, &identity, nullptr, nullptr);
    if (result != LDAP_SUCCESS || !identity) {
        DebugPrint("GetUserNameEx: failed: %d", result);
        ldap_unbind_ext_s(ldap, nullptr, nullptr);
        return false;
    }
    // The length is passed because a berval is counted and need not end in a zero byte. The name
    // is written only here, so earlier failures leave the caller's string alone.
    name = UserPartOfIdentity(std::string(identity->bv_val, identity->bv_len));
    ber_bvfree(identity);
    ldap_unbind_ext_s(ldap, nullptr, nullptr);
    return !name.empty();
}
