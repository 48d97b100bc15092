export const s="shared";
