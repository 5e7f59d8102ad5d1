import { describe, expect, it } from "vitest";
import { parseAppLink } from "./appLinks";

describe("app links", () => {
  it.each([
    ["norvanta://app?url=https://example.com/app.zip", { ok: true, source: "https://example.com/app.zip" }],
    ["norvanta://app/?url=https://example.com/a", { ok: true, source: "https://example.com/a" }],
    ["norvanta://app?url=file:///home/me/app", { ok: true, source: "file:///home/me/app" }],
    ["norvanta://app?url=file://localhost/home/me/app", { ok: true, source: "file:///home/me/app" }],
    ["norvanta://app?url=" + "a".repeat(4100), { ok: false, reason: "The link is longer than 4096 characters" }],
    ["norvanta://app?url=https://e.com/\n", { ok: false, reason: "The link contains control characters" }],
    ["not a link", { ok: false, reason: "Not a link Norvanta understands" }],
    ["https://app?url=https://e.com", { ok: false, reason: "Not a norvanta:// link" }],
    ["norvanta://other?url=https://e.com", { ok: false, reason: "Norvanta links open apps: norvanta://app?url=…" }],
    ["norvanta://app/x?url=https://e.com", { ok: false, reason: "Norvanta links open apps: norvanta://app?url=…" }],
    ["norvanta://app?url=https://a.com&url=https://b.com", { ok: false, reason: "The link names more than one url" }],
    ["norvanta://app", { ok: false, reason: "The link names no url to import from" }],
    ["norvanta://app?url=nothing", { ok: false, reason: "Not a link to import from: nothing" }],
    ["norvanta://app?url=https://me:pw@e.com/a", { ok: false, reason: "Links with a user name or password in them are not accepted" }],
    ["norvanta://app?url=file://other/etc/passwd", { ok: false, reason: "Only files on this machine can be imported from a file link" }],
    ["norvanta://app?url=http://e.com/a", { ok: false, reason: "Only https links and files on this machine can be imported: http://e.com/a" }],
  ])("%s", (link, want) => expect(parseAppLink(link)).toEqual(want));
});
