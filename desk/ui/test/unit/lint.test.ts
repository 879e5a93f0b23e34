import { RuleTester } from "eslint";
import tseslint from "typescript-eslint";
import { describe, it } from "vitest";
import { noWholeStore } from "../../lint/storeRules.js";

RuleTester.describe = describe;
RuleTester.it = it;
RuleTester.itOnly = it.only;

const tester = new RuleTester({
  languageOptions: { parser: tseslint.parser, parserOptions: { ecmaFeatures: { jsx: true } } },
});

const component = "/repo/desk/ui/src/layout/Thing.tsx";
const storeModule = "/repo/desk/ui/src/store/nav.ts";

tester.run("no-whole-store", noWholeStore, {
  valid: [
    { filename: component, code: "const n = useUi((s) => s.flows.length);" },
    { filename: component, code: "const p = useUiPick((s) => ({ a: s.paused, b: s.pausedAt }));" },
    { filename: component, code: "useNav.getState().open('rules');" },
    { filename: component, code: "const z = useNavState((s) => s.zoom);" },
    { filename: component, code: "const rows = useLiveUi((s) => s.liveDns);" },
    { filename: storeModule, code: "export const useActivePanel = () => useNav(activePanel);" },
    { filename: storeModule, code: "export function useNavState(sel) { return useNav(sel); }" },
  ],
  invalid: [
    { filename: component, code: "const s = useUiStore();", errors: [{ messageId: "raw" }] },
    { filename: component, code: "const s = useUiStore((s) => s.paused);", errors: [{ messageId: "raw" }] },
    { filename: component, code: "const nav = useNav();", errors: [{ messageId: "raw" }] },
    { filename: component, code: "const t = useToasts((s) => s.toasts);", errors: [{ messageId: "raw" }] },
    { filename: component, code: "const s = useUi((s) => s);", errors: [{ messageId: "whole" }] },
    { filename: component, code: "const s = useUi(function (x) { return x; });", errors: [{ messageId: "whole" }] },
    { filename: component, code: "const s = useUiPick((s) => ({ ...s }));", errors: [{ messageId: "whole" }] },
    { filename: component, code: "const s = useNavState();", errors: [{ messageId: "noSelector" }] },
    { filename: component, code: "const s = useLiveUi((s) => s);", errors: [{ messageId: "whole" }] },
    { filename: component, code: "const s = useLiveUiPick((s) => ({ ...s }));", errors: [{ messageId: "whole" }] },
    { filename: storeModule, code: "const s = useNav();", errors: [{ messageId: "noSelector" }] },
    { filename: storeModule, code: "const s = useNav((s) => s);", errors: [{ messageId: "whole" }] },
  ],
});
