import type { Rule } from "eslint";
export const noWholeStore: Rule.RuleModule;
declare const plugin: { rules: { "no-whole-store": Rule.RuleModule } };
export default plugin;
