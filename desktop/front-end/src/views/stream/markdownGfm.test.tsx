import { renderToStaticMarkup } from "react-dom/server";
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { describe, expect, it } from "vitest";
import { remarkGfmOnce } from "./Markdown";

const withPlugin = (plugin: typeof remarkGfm | typeof remarkGfmOnce, text: string) => renderToStaticMarkup(<ReactMarkdown remarkPlugins={[plugin]}>{text}</ReactMarkdown>);

const cases: [string, string][] = [
  ["a table with alignments", "| a | b | c |\n|:--|:-:|--:|\n| 1 | **2** | `3` |\n| x | y |"],
  ["strikethrough, single and double", "~one~ and ~~two~~ but not ~~~three~~~"],
  ["autolink literals", "see www.example.com, https://x.y/z?q=1. and mail a@b.io"],
  ["a task list", "- [ ] to do\n- [x] done\n  - [ ] nested"],
  ["footnotes", "Text[^1] and more[^note].\n\n[^1]: The first.\n[^note]: The *second*."],
  ["a footnote reference without its definition", "Only a reference[^missing]."],
  ["plain CommonMark around GFM", "## Step 3\n\nStep 3 reads **one** record.\n\n- first `src/step3.ts`\n- then `check()`\n\n```ts\nconst r = check(input);\n```"],
];

describe("the GitHub-flavoured Markdown plugin made once", () => {
  it.each(cases)("renders %s exactly as the plugin made per render does", (_what, text) => {
    expect(withPlugin(remarkGfmOnce, text)).toBe(withPlugin(remarkGfm, text));
  });

  it("keeps no state between documents: each one renders the same again, after any other", () => {
    const first = cases.map(([, text]) => withPlugin(remarkGfmOnce, text));
    const again = [...cases].reverse().map(([, text]) => withPlugin(remarkGfmOnce, text)).reverse();
    expect(again).toEqual(first);
    expect(first[4]).toContain("footnote");
    expect(first[0]).toContain("<table>");
  });
});
