#pragma once
// The operator's domain identity for domain login: a directory bind that proves the operator's
// own logon, and the user name it yields. Off unless the profile asks for domain login.

#include <string>

class IDomainIdentity {
public:
    virtual ~IDomainIdentity() = default;
    /** The user name of the bound identity (at most 20 characters); false with a reason logged. */
    virtual bool QueryLoginName(std::string& name) = 0;
};

/**
 * OpenLDAP: a SASL GSSAPI bind to the default directory server (the client's ldap.conf), then the
 * user part of ldap_whoami's authorization identity ("u:NAME", "dn:uid=NAME,...", "NAME@REALM").
 */
class CLdapDomainIdentity : public IDomainIdentity {
public:
    bool QueryLoginName(std::string& name) override;
};

/** The user part of an authorization identity, up to the first blank, at most 20 characters. */
std::string UserPartOfIdentity(const std::string& identity);
