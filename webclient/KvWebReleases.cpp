#include "KvWeb.h"

#include "KvWebReply.h"

bool KvWeb::getUpdates(uint32_t productsId, uint32_t midiId, const NrString& lang, NrVariant& out)
{
    out.initAsArray();
    int major = 0;
    int minor = 0;
    const NrString os = getOS(&major, &minor);
    NrString version;
    version.formatString("%d.%d", major, minor);

    NrVariant params;
    params.initAsDictionary();
    params["midi_id"] = NrVariant(midiId);
    if (lang.getByteLength())
        params["lang"] = NrVariant(lang);
    params["osname"] = NrVariant(os);
    params["osver"] = NrVariant(version);
    params["products_id"] = productsId ? NrVariant(productsId) : NrVariant("all");

    NrVariant data;
    const bool ok = call("release/list", params, data);
    if (ok)
        KvWebReply::readReleases(data, midiId, out);
    return ok;
}

bool KvWeb::getFWUpdatesForProduct(uint32_t midiId, const NrString& lang, NrVariant& out)
{
    out.initAsArray();
    NrVariant params;
    params.initAsDictionary();
    params["midi_id"] = NrVariant(midiId);
    if (lang.getByteLength())
        params["lang"] = NrVariant(lang);
    NrVariant data;
    const bool ok = call("release/list", params, data);
    if (ok)
        KvWebReply::readReleases(data, midiId, out);
    return ok;
}

bool KvWeb::getFWUpdateImageForRelease(uint64_t releaseId, NrBuffer& image)
{
    NrVariant params;
    params.initAsDictionary();
    params["rid"] = NrVariant(static_cast<unsigned long long>(releaseId));
    const NrString heldToken = currentToken();
    if (heldToken.getByteLength())
        params["usid"] = NrVariant(heldToken);
    // Archives are often served from another host: an https redirect there
    // is followed. It carries no credential: the hop's URL is the one the
    // service named (this query, with its usid, goes only to the configured
    // host) and no request of the client sends a credential in a header.
    return download("getFWUpdateImageForRelease", "getrelease", params, false, true, image);
}
