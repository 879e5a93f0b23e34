// Lint rules of this page's own: components read the stores through
// selectors. A whole-store subscription (`useUiStore()`, `useNav()`, or a
// selector that hands back the whole state) re-renders its component on every
// store change, which at the live pipeline's publish rate is every screen
// twice a second.

/** The zustand hooks themselves: only the store modules call them directly. */
const RAW_STORE_HOOKS = new Set(["useUiStore", "useNav", "useToasts"]);
/** The selector hooks components use; each needs a selector that picks a part. */
const SELECTOR_HOOKS = new Set(["useUi", "useUiPick", "useLiveUi", "useLiveUiPick", "useNavState", "useNavPick", "useToastState", "useToastPick"]);

function calleeName(node) {
  return node.callee.type === "Identifier" ? node.callee.name : null;
}

/** `(s) => s`, `s => { return s; }` or `function (s) { return s; }`. */
function isIdentitySelector(fn) {
  if (!fn || (fn.type !== "ArrowFunctionExpression" && fn.type !== "FunctionExpression")) return false;
  const param = fn.params[0];
  if (!param || param.type !== "Identifier") return false;
  let body = fn.body;
  if (body.type === "BlockStatement") {
    const ret = body.body.length === 1 && body.body[0].type === "ReturnStatement" ? body.body[0].argument : null;
    if (!ret) return false;
    body = ret;
  }
  return body.type === "Identifier" && body.name === param.name;
}

/** `(s) => ({ ...s })`: a copy of the whole state is the whole state. */
function isSpreadSelector(fn) {
  if (!fn || fn.type !== "ArrowFunctionExpression" || fn.body.type !== "ObjectExpression") return false;
  const param = fn.params[0];
  return (
    param?.type === "Identifier" &&
    fn.body.properties.some((p) => p.type === "SpreadElement" && p.argument.type === "Identifier" && p.argument.name === param.name)
  );
}

export const noWholeStore = {
  meta: {
    type: "problem",
    docs: { description: "Components read a store through a selector that picks part of it." },
    messages: {
      raw: "Call {{name}} only in its store module; components read through useUi/useNavState/useToastState with a selector.",
      noSelector: "{{name}}() without a selector subscribes to the whole store.",
      whole: "This selector returns the whole store; pick the slices the component shows.",
    },
    schema: [],
  },
  create(context) {
    const file = context.filename.replace(/\\/g, "/");
    const inStoreModule = /\/src\/store\//.test(file);
    return {
      CallExpression(node) {
        const name = calleeName(node);
        if (!name) return;
        if (RAW_STORE_HOOKS.has(name)) {
          if (!inStoreModule) context.report({ node, messageId: "raw", data: { name } });
          else if (node.arguments.length === 0) context.report({ node, messageId: "noSelector", data: { name } });
          else if (isIdentitySelector(node.arguments[0]) || isSpreadSelector(node.arguments[0])) context.report({ node, messageId: "whole" });
          return;
        }
        if (SELECTOR_HOOKS.has(name)) {
          if (node.arguments.length === 0) context.report({ node, messageId: "noSelector", data: { name } });
          else if (isIdentitySelector(node.arguments[0]) || isSpreadSelector(node.arguments[0])) context.report({ node, messageId: "whole" });
        }
      },
    };
  },
};

export default { rules: { "no-whole-store": noWholeStore } };
