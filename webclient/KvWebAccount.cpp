/*
 * Account calls send a dictionary of parameters through call or post and pick their result out of
 * the reply's data with the KvWebReply readers. login and createUser both end in takeToken, which
 * makes the token in the reply the one the client holds, so later calls go out as that user. A
 * failed login and logout set the held token to the empty string, which counts as signed out. Page
 * addresses come from siteURL, which first asks the service for a cookie.
 */
#include "KvWeb.h"

#include "KvWebReply.h"

// An accepted sign-in's token, also an empty one, replaces the held one.
bool KvWeb::takeToken(const NrVariant& data, const char* name)
{
    // Read as text and not as a string, so a numeric token works too: 12345 is held as "12345".
    const NrString received = KvWebReply::readText(data, "token");
    setToken(received);
    if (received.getByteLength())
        return true;
    setError(kErrOperationFailed, "Operation failed");
    LogError(name);
    return false;
}

bool KvWeb::login(const NrString& user, const NrString& password)
{
    NrVariant params;
    params.initAsDictionary();
    params["user"] = NrVariant(user);
    params["pass"] = NrVariant(password);
    Log(2, "logging in with %s to %s\n", user.getChars(), host.getChars());
    NrVariant data;
    if (!post("login", params, data)) {
        // A sign-in that did not succeed leaves nobody signed in, so no later
        // call goes out as the previous user.
        setToken("");
        return false;
    }
    return takeToken(data, "login");
}

void KvWeb::logout()
{
    setToken("");
}

bool KvWeb::ping(NrString& out)
{
    out = "";
    NrVariant params;
    params.initAsDictionary();
    NrVariant data;
    if (!call("ping", params, data))
        return false;
    out = KvWebReply::readText(data, "ping");
    return true;
}

bool KvWeb::getUser(NrVariant& data)
{
    NrVariant params;
    params.initAsDictionary();
    return call("user", params, data);
}

bool KvWeb::createUser(const NrString& user, const NrString& email, const NrString& password,
                       const NrString& repeatedPassword, bool optIn)
{
    // Checked before anything is sent, so a mismatch costs no request and leaves the held token
    // alone. Two empty passwords match and go out as they are.
    if (password.compare(repeatedPassword) != 0) {
        setError(kErrPasswordsDiffer, "Passwords don't match");
        LogError("createUser");
        return false;
    }
    NrVariant params;
    params.initAsDictionary();
    params["user"] = NrVariant(user);
    params["email"] = NrVariant(email);
    params["password"] = NrVariant(password);
    params["optin"] = NrVariant(optIn ? "yes" : "no");
    NrVariant data;
    // Unlike login, a failed call returns without clearing the held token; only an accepted reply
    // reaches takeToken.
    if (!call("user/create", params, data))
        return false;
    return takeToken(data, "createUser");
}

bool KvWeb::resetPasswordwithUsername(const NrString& user, const NrString& email)
{
    NrVariant params;
    params.initAsDictionary();
    params["user"] = NrVariant(user);
    params["email"] = NrVariant(email);
    NrVariant data;
    if (!call("user/reset_password", params, data))
        return false;
    Log(2, "tdatareset: %s\n", KvWebReply::readText(data, "reset").getChars());
    // An accepted reply can still refuse the reset through its "reset" member. A missing one reads
    // as 0, which is success.
    if (!KvWebReply::resetRefused(data))
        return true;
    setError(kErrOperationFailed, "Operation failed");
    LogError("resetPassword");
    return false;
}

bool KvWeb::getMagicCookie(NrString& cookie)
{
    cookie = "";
    NrVariant params;
    params.initAsDictionary();
    NrVariant data;
    if (!call("user/magic_cookie", params, data))
        return false;
    // Only a JSON string counts: a number such as 42 leaves the cookie empty, and siteURL then
    // gives the plain address.
    cookie = KvWebReply::readString(data, "magic_cookie");
    return true;
}

NrString KvWeb::siteURL(const char* page)
{
    NrString cookie;
    // The result can be ignored because getMagicCookie empties cookie first: after a failure the
    // plain address is built.
    getMagicCookie(cookie);
    NrString url;
    if (hasToken() && cookie.getByteLength()) {
        // The cookie comes from the service: escaped, it stays one query value.
        url.formatString("%s%s/%s/?action=login&mc=%s", "https://", host.getChars(), page,
                         EscapeString(cookie).getChars());
    } else {
        url.formatString("%s%s/%s/", "https://", host.getChars(), page);
    }
    return url;
}

NrString KvWeb::getAccountURL()
{
    return siteURL("account");
}

NrString KvWeb::getStoreURL()
{
    return siteURL("store");
}
