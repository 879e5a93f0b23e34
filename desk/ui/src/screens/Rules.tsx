import { NotBuiltYet, ScreenFrame } from "../layout/ScreenFrame";
import type { RuleSeed } from "../lib/deepLink";
import { useNavState } from "../store/nav";
import { WireText } from "../widgets/WireText";

const SEED_FIELDS: Array<[keyof RuleSeed, string]> = [
  ["name", "Name"],
  ["action", "Action"],
  ["dst_ip", "Destination address"],
  ["dst_port", "Destination port"],
  ["process_path", "Process path"],
];

/** The new-rule editor as a link opened it: the fields it was seeded with. */
function RuleEditorSeed({ seed, onClose }: { seed: RuleSeed; onClose: () => void }) {
  const given = SEED_FIELDS.filter(([k]) => seed[k] !== undefined);
  return (
    <section className="rule-editor" aria-label="New rule" data-testid="rule-editor">
      <header>
        <h3>New rule</h3>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </header>
      <p className="muted">The rule editor is not built yet; these are the values the link carried.</p>
      {given.length === 0 ? (
        <p className="muted">No fields were given.</p>
      ) : (
        <dl>
          {given.map(([k, label]) => (
            <div key={k} data-field={k}>
              <dt>{label}</dt>
              <dd className="mono">
                <WireText text={String(seed[k])} wrap />
              </dd>
            </div>
          ))}
        </dl>
      )}
    </section>
  );
}

export default function RulesScreen() {
  const seed = useNavState((s) => s.ruleSeed);
  const clear = useNavState((s) => s.clearRuleSeed);
  return (
    <ScreenFrame panel="rules">
      {seed && <RuleEditorSeed seed={seed} onClose={clear} />}
      <NotBuiltYet panel="rules" />
    </ScreenFrame>
  );
}
