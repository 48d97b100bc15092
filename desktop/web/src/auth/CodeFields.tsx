import { codePlaceholder } from "./signInRules";

interface CodeFieldsProps {
  methods: readonly string[];
  method: string;
  code: string;
  // The translated labels of the method choice and of the code field.
  methodLabel: string;
  codeLabel: string;
  methodName: (method: string) => string;
  // Whether the method choice shows at all (the sign-in's step hides a choice of one).
  showMethods: boolean;
  // Whether the code field asks for the numeric keyboard while the method's codes are digits.
  keyboardHint?: boolean;
  onMethod: (method: string) => void;
  onCode: (code: string) => void;
}

// The choice of a second factor and its code field, shared by the sign-in's second step and the
// password prompt. A new method empties the code, which belonged to the old one.
export function CodeFields({ methods, method, code, methodLabel, codeLabel, methodName, showMethods, keyboardHint, onMethod, onCode }: CodeFieldsProps) {
  return (
    <>
      {showMethods && (
        <label className="field">
          <span>{methodLabel}</span>
          <select
            name="method"
            value={method}
            onChange={(event) => {
              onMethod(event.target.value);
              onCode("");
            }}
          >
            {methods.map((name) => (
              <option key={name} value={name}>
                {methodName(name)}
              </option>
            ))}
          </select>
        </label>
      )}
      <label className="field">
        <span>{codeLabel}</span>
        <input
          name="code"
          autoComplete="one-time-code"
          {...(keyboardHint ? { inputMode: method === "recovery" ? ("text" as const) : ("numeric" as const) } : {})}
          dir="ltr"
          placeholder={codePlaceholder(method)}
          value={code}
          onChange={(event) => onCode(event.target.value)}
        />
      </label>
    </>
  );
}
