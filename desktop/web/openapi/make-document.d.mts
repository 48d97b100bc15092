export declare const ROWS: Record<string, [string, string, string, string?][]>;
export declare const BROWSER_ONLY: Set<string>;
export declare const UUID_PLACEHOLDERS: string[];
export declare function buildDocument(): unknown;
