// Every unit test starts with an empty document: what a test rendered is removed after it. Waits for the
// document (findBy…, waitFor) allow for a loaded machine.
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

configure({ asyncUtilTimeout: 5000 });

afterEach(() => cleanup());
