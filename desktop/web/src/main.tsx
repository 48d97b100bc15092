import { startDesktop } from "./app/startup";
import "./styles/index.css";

startDesktop().catch((error: unknown) => {
  console.error(error);
});
